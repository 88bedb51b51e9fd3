// OVERVIEW: where the agent's pipe lives and who may use it.
//
// The pipe name keeps the form the command-line program knows ("\\.\pipe\tarnbeck-agent",
// override TARNBECK_DAEMON_PIPE_NAME); on this system it names a Unix domain socket
// "<name>.sock" in "/run/tarnbeck/" (machine mode) or "$XDG_RUNTIME_DIR/tarnbeck/" (user mode;
// the configuration directory when XDG_RUNTIME_DIR is unset or empty).
//
// Access: the socket's directory and file admit the agent's own user (and root); the one
// operator account recorded in config.toml ("local_operator_sid", its uid as decimal text)
// is made owner of the socket file. Every accepted connection is checked once more by the
// peer's uid (client_admitted).
//
// Pure functions; the process variants read the environment.
#pragma once

#include <filesystem>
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

// The socket path of |pipe_name| ("\\.\pipe\<name>" -> "<dir>/<name>.sock").
std::filesystem::path pipe_socket_path(std::string_view pipe_name, bool machine_mode,
                                       const config::EnvLookup& env,
                                       const std::filesystem::path& config_dir);
// The same for this process: its pipe name, machine mode and configuration directory.
std::filesystem::path pipe_socket_path();

// The operator account from config.toml's "local_operator_sid": a uid written in decimal
// (1 to 10 digits, below 4294967295). Absent gives none.
// Errors: kInvalidInput "invalid operator uid" (empty, any other character, out of range).
Result<std::optional<platform::Uid>> parse_operator_uid(const std::optional<std::string>& text);

// True for the agent's own user, root and the operator.
bool client_admitted(platform::Uid peer, platform::Uid own, std::optional<platform::Uid> op);

}  // namespace tarnbeck::agent::pipe
