/*
 * Guards a state directory with a lock file and judges the process ids found in it.
 * acquire_supervisor_lock first tries for the flock, then reads the content the file had before,
 * and only then writes this process's id, so a refusal never overwrites the holder's id. The
 * returned SupervisorLock keeps the path so that its release can read the file again.
 * running_supervisor_pid goes by content alone, while remove_left_supervisor_lock needs both the
 * flock and unchanged content.
 */
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/base/log.h"
#include "core/config/env.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine_facts.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  std::string_view t = config::trim_white_space(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Digits alone do not prove the value fits: "4294967296" passes the loop above, but from_chars
  // reports it out of range, so it gives none instead of a wrapped id.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

fs::path supervisor_lock_path(const fs::path& state_dir) { return state_dir / "supervisor.lock"; }
fs::path supervisor_log_path(const fs::path& state_dir) { return state_dir / "supervisor.log"; }

bool is_process_running(std::uint32_t pid) {
  if (!platform::process_running(pid)) return false;
  const auto image = platform::process_image_name(pid);
  const auto own = platform::executable_path();
  // A name that cannot be learned counts as not running, so the id is then not taken for a live
  // supervisor.
  if (!image || !own) return false;
  return fs::path(*image).filename() == own->filename();
}

bool is_agent_image(std::string_view name) {
  std::string_view t = config::trim_white_space(name);
  if (const auto slash = t.rfind('/'); slash != std::string_view::npos) t.remove_prefix(slash + 1);
  t = config::trim_white_space(t);
  return t.starts_with("tarnbeck-agent");
}

bool is_agent_pid(std::uint32_t pid) {
  // Only the program the process runs counts, never a name it gives itself.
  const auto program = platform::process_executable(pid);
  return program && is_agent_image(program->string());
}

void SupervisorLock::release_supervisor_lock() {
  if (!file_.held()) return;
  auto text = platform::read_file(path_);
  // Text that does not parse gives none, which never equals an id, so such a file is kept and only
  // the lock is let go.
  if (text && parse_lock_pid(*text) == platform::current_process_id()) {
    file_.remove();
  } else {
    file_.release();
  }
}

Result<SupervisorLock> acquire_supervisor_lock(const fs::path& state_dir) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return io_error("create " + state_dir.string(), ec);
  const fs::path path = supervisor_lock_path(state_dir);
  auto attempt = platform::OwnerLockFile::try_take(path);
  if (!attempt) return std::move(attempt).error();
  const std::optional<std::uint32_t> named = parse_lock_pid(attempt->previous);
  const std::uint32_t self = platform::current_process_id();
  // A file left by an earlier run may name the very id this process was given; without the
  // comparison with |self| it would refuse itself.
  const bool named_live = named && *named != self && is_process_running(*named);
  if (!attempt->lock || named_live) {
    // The flock can be held before an id is written, and then there is no number to show.
    const std::string who = named ? std::to_string(*named) : std::string("?");
    return Error(Errc::kUnavailable,
                 fmt::format("Another supervisor is already running (pid={}). Remove {} if this "
                             "is stale.",
                             who, path.string()));
  }
  if (named && !attempt->created) {
    EP_LOG_WARN(kSupervisorLog, "[supervisor] Stale lock file (pid={} is dead), taking over",
                *named);
  }
  if (auto w = attempt->lock->write_content(std::to_string(self)); !w) return std::move(w).error();
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Lock acquired (pid={})", self);
  return SupervisorLock(std::move(*attempt->lock), path);
}

Result<bool> remove_left_supervisor_lock(const fs::path& lock, std::string_view seen) {
  Result<platform::OwnerLockAttempt> taken = platform::OwnerLockFile::try_take(lock);
  if (!taken) return std::move(taken).error();
  if (!taken->lock) return false;
  if (taken->created) {
    taken->lock->remove();
    return false;
  }
  if (taken->previous != seen) return false;
  std::error_code ec;
  // Unlinked while the flock is still held: released first, the file could be taken by a new
  // supervisor and then be deleted under it. A file that is already gone sets no error and counts
  // as removed.
  if (fs::remove(lock, ec); ec) return Error(Errc::kIo, ec.message());
  taken->lock->release();
  return true;
}

std::optional<std::uint32_t> running_supervisor_pid(const fs::path& state_dir) {
  auto text = platform::read_file(supervisor_lock_path(state_dir));
  if (!text) return std::nullopt;
  auto pid = parse_lock_pid(*text);
  if (!pid || !is_process_running(*pid)) return std::nullopt;
  return pid;
}

}  // namespace tarnbeck::cli
