// OVERVIEW: where the agent's pipe lives and who may use it.
//
// The pipe name keeps the form the command-line program knows ("\\.\pipe\tarnbeck-agent",
// override TARNBECK_DAEMON_PIPE_NAME); on this system it names a Unix domain socket
// "<name>.sock" in "/run/tarnbeck/" (machine mode) or "$XDG_RUNTIME_DIR/tarnbeck/" (user mode;
// the configuration directory when XDG_RUNTIME_DIR is unset or empty, or is not a folder of the
// user's own that no other account may enter: a runtime folder shared with other accounts would
// let one of them make the "tarnbeck" folder first).
//
// Access: the socket's directory and file admit the agent's own user (and root); the one
// operator account recorded in config.toml ("local_operator_sid", its uid as decimal text)
// is made owner of the socket file. The agent serves only from a folder of its own account
// (pipe_server.h). Every accepted connection is checked once more by the peer's uid
// (client_admitted), and a client checks who holds the pipe before it sends anything
// (check_pipe_holder).
//
// Pure functions; the process variants read the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/env.h"
#include "platform/local_socket.h"

namespace tarnbeck::agent::pipe {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\tarnbeck-agent";
inline constexpr char kPipeNameEnv[] = "TARNBECK_DAEMON_PIPE_NAME";

// The pipe name: the override trimmed, with or without the prefix, when it is a name of at
// most 128 bytes beginning "tarnbeck-" made of ASCII letters, digits, "_" and "-"; otherwise
// (unset, not UTF-8, 8 bytes or fewer, anything else) the default, silently.
std::string daemon_pipe_name(const config::EnvLookup& env);
std::string daemon_pipe_name();

// Whether a folder is the user's own and closed to every other account
// (platform::is_private_directory for this process).
using PrivateFolderCheck = std::function<bool(const std::filesystem::path&)>;

// The socket path of |pipe_name| ("\\.\pipe\<name>" -> "<dir>/<name>.sock"); XDG_RUNTIME_DIR
// counts only when |private_folder| holds for it.
std::filesystem::path pipe_socket_path(std::string_view pipe_name, bool machine_mode,
                                       const config::EnvLookup& env,
                                       const std::filesystem::path& config_dir,
                                       const PrivateFolderCheck& private_folder);
// The same for this process: its pipe name, machine mode and configuration directory.
std::filesystem::path pipe_socket_path();

// The operator account from config.toml's "local_operator_sid": a uid written in decimal
// (1 to 10 digits, below 4294967295). Absent gives none.
// Errors: kInvalidInput "invalid operator uid" (empty, any other character, out of range).
Result<std::optional<platform::Uid>> parse_operator_uid(const std::optional<std::string>& text);

// True for the agent's own user, root and the operator.
bool client_admitted(platform::Uid peer, platform::Uid own, std::optional<platform::Uid> op);

// Before a client of account |own| talks on the pipe |path|, connected as |fd|: the pipe's folder
// (not a link) and the socket file are |own|'s or root's (in a folder of root's that no other
// account may write to, the file may be another's: root gives it to the operator), and the
// process that listens on it runs as |own| or root. Errors: kPermission "the folder {} belongs to
// another account (uid {})", "{} belongs to another account (uid {})", "{} is served by another
// account (uid {})"; kIo when the folder, the file or the listener cannot be looked at.
Result<void> check_pipe_holder(int fd, const std::filesystem::path& path, platform::Uid own);

}  // namespace tarnbeck::agent::pipe
