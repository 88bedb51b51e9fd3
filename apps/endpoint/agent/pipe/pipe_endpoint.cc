/*
 * Turns a pipe name into a socket path and decides which accounts may stand at either end of it.
 * daemon_pipe_name() settles the name and pipe_socket_path() the folder and file. On the serving
 * side client_admitted() judges a peer, with the operator that parse_operator_uid() read; on the
 * client side check_pipe_holder() judges the folder, then the file, then the listening process.
 * The overloads without parameters feed in the process's own environment, so the others work from
 * their arguments.
 */
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "core/config/locations.h"
#include "platform/owned_directory.h"

namespace tarnbeck::agent::pipe {

namespace {

bool is_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

}  // namespace

std::string daemon_pipe_name(const config::EnvLookup& env) {
  const std::string fallback(kDefaultPipeName);
  std::optional<std::string> raw = config::env_text(env, kPipeNameEnv);
  if (!raw) return fallback;
  std::string_view v = config::trim_white_space(*raw);
  if (v.size() <= 8) return fallback;
  if (v.starts_with(kPipePrefix)) {
    v.remove_prefix(kPipePrefix.size());
    if (v.size() < 9) return fallback;
  }
  // The limit counts the name without its prefix. "tarnbeck-" is itself nine bytes, so the bare
  // stem passes, and "tarnbeck-dev" comes back as "\\.\pipe\tarnbeck-dev".
  if (v.size() > 128 || !v.starts_with("tarnbeck-")) return fallback;
  // Dots and slashes fail here, which keeps the name a single path component once
  // pipe_socket_path() makes a file name of it.
  for (char c : v) {
    if (!is_name_byte(c)) return fallback;
  }
  return std::string(kPipePrefix) + std::string(v);
}

std::string daemon_pipe_name() { return daemon_pipe_name(config::process_env()); }

std::filesystem::path pipe_socket_path(std::string_view pipe_name, bool machine_mode,
                                       const config::EnvLookup& env,
                                       const std::filesystem::path& config_dir,
                                       const PrivateFolderCheck& private_folder) {
  std::string_view name = pipe_name;
  if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
  const std::string file = std::string(name) + ".sock";
  // Machine mode returns before the environment is read, so XDG_RUNTIME_DIR cannot move the
  // machine-wide socket.
  if (machine_mode) return std::filesystem::path("/run/tarnbeck") / file;
  std::optional<std::string> runtime = config::env_text(env, "XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && private_folder(*runtime)) {
    return std::filesystem::path(*runtime) / config::kProductDirName / file;
  }
  return config_dir / file;
}

std::filesystem::path pipe_socket_path() {
  config::LocationContext ctx = config::LocationContext::from_process();
  return pipe_socket_path(daemon_pipe_name(ctx.env), config::is_machine_mode(ctx), ctx.env,
                          config::config_dir(ctx), platform::is_private_directory);
}

Result<std::optional<platform::Uid>> parse_operator_uid(const std::optional<std::string>& text) {
  if (!text) return std::optional<platform::Uid>();
  const std::string& t = *text;
  std::uint64_t value = 0;
  // Ten digits can reach 9999999999, which fits the 64-bit value but not a 32-bit uid, so the
  // range is tested after parsing; 4294967294 is the largest uid accepted. Signs and blanks fail
  // the digit test, while leading zeros pass: "007" gives 7.
  bool digits = !t.empty() && t.size() <= 10;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    digits = ec == std::errc() && end == t.data() + t.size() && value < 4294967295ULL;
  }
  if (!digits) return Error(Errc::kInvalidInput, "invalid operator uid");
  return std::optional<platform::Uid>(static_cast<platform::Uid>(value));
}

bool client_admitted(platform::Uid peer, platform::Uid own, std::optional<platform::Uid> op) {
  return peer == own || peer == 0 || (op && peer == *op);
}

}  // namespace tarnbeck::agent::pipe

namespace tarnbeck::agent::pipe {

Result<void> check_pipe_holder(int fd, const std::filesystem::path& path, platform::Uid own) {
  auto ours = [own](platform::Uid uid) { return uid == own || uid == 0; };
  const std::filesystem::path folder = path.parent_path();
  EP_ASSIGN_OR_RETURN(const platform::EntryFacts dir, platform::entry_facts(folder));
  if (!dir.directory) return io_error("look at " + folder.string(), ENOTDIR);
  if (!ours(dir.owner)) {
    return Error(Errc::kPermission, fmt::format("the folder {} belongs to another account (uid {})",
                                                folder.string(), dir.owner));
  }
  // Root gives the file of its agent's pipe to the operator, in a folder no other account may
  // write to.
  const bool roots_closed_folder = dir.owner == 0 && !dir.writable_by_others;
  EP_ASSIGN_OR_RETURN(const platform::EntryFacts file, platform::entry_facts(path));
  // Example with own 1001 and a socket file of uid 1000: it passes in a folder of root's that
  // others cannot write to, and is refused in a folder of 1001's.
  if (!file.socket || (!ours(file.owner) && !roots_closed_folder)) {
    return Error(Errc::kPermission,
                 fmt::format("{} belongs to another account (uid {})", path.string(), file.owner));
  }
  // The checks above describe what lies at the path; this one asks the connected descriptor
  // itself, and so covers the process that will receive the request.
  Result<platform::PeerProcess> listener = platform::peer_process(fd);
  if (!listener) return std::move(listener).error();
  if (!ours(listener->uid)) {
    return Error(Errc::kPermission, fmt::format("{} is served by another account (uid {})",
                                                path.string(), listener->uid));
  }
  return ok();
}

}  // namespace tarnbeck::agent::pipe
