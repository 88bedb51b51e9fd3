#include "apps/endpoint/agent/daemon/pid_file.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/config/env.h"
#include "core/config/locations.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnbeck::agent {

namespace {

constexpr char kPidFileLog[] = "tarnbeck_agent::pid_file";

}  // namespace

std::filesystem::path pid_file_path() { return config::config_dir() / "tarnbeck.pid"; }

bool is_agent_image_name(std::string_view image) {
  image = config::trim_white_space(image);
  const auto sep = image.find_last_of("/\\");
  if (sep != std::string_view::npos) image = image.substr(sep + 1);
  return ascii_iequals(image, "tarnbeck-agent") || ascii_iequals(image, "tarnbeck-agent.exe");
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  text = config::trim_white_space(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> acquire_pid_file(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error("create " + dir.string(), ec);
  }
  // Serialises the check and the write against another agent starting at the same moment.
  auto lock_path = path;
  lock_path += ".lock";
  EP_ASSIGN_OR_RETURN(platform::FileLock lock,
                      platform::FileLock::acquire(lock_path, platform::FileLock::Kind::kExclusive));

  const std::uint32_t self = platform::current_process_id();
  if (auto text = platform::read_file(path)) {
    if (auto pid = parse_pid_text(*text); pid && *pid != self) {
      // An agent that has ended but is not reaped yet (its parent was killed) still shows
      // its name; it holds nothing any more and is no reason to refuse the start.
      auto image = platform::process_image_name(*pid);
      if (image && is_agent_image_name(*image) && platform::process_running(*pid)) {
        return Error(Errc::kUnavailable,
                     fmt::format("Another tarnbeck daemon is already running (PID {}). Use "
                                 "'tarnbeck agent stop' first.",
                                 *pid));
      }
      EP_LOG_INFO(kPidFileLog, "Removing stale PID file (PID {} is not a tarnbeck-agent)", *pid);
    }
  }
  EP_TRY(platform::write_file_atomically(path, std::to_string(self), 0644));
  EP_LOG_INFO(kPidFileLog, "PID file written: {}", path.string());
  return ok();
}

Result<void> acquire_pid_file() { return acquire_pid_file(pid_file_path()); }

void remove_pid_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  if (std::filesystem::remove(path, ec) && !ec) {
    EP_LOG_INFO(kPidFileLog, "PID file removed");
  } else {
    EP_LOG_WARN(kPidFileLog, "Failed to remove PID file: {}", ec ? ec.message() : "not removed");
  }
}

void remove_pid_file() { remove_pid_file(pid_file_path()); }

}  // namespace tarnbeck::agent
