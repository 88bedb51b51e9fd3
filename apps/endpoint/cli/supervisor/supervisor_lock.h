// OVERVIEW: "supervisor.lock" in the state directory, which keeps two supervisors apart, and
// the questions about processes that the supervisor commands ask (is a supervisor of ours
// alive, is a process an agent of ours).
//
// The file holds the holder's process id in decimal and nothing else. It is created
// exclusively and held with a flock while the supervisor runs (platform/owner_lock_file.h), so
// two supervisors that start together cannot both take it; a file that names a process which
// is no longer a supervisor of ours is stale and is taken over with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/owner_lock_file.h"

namespace tarnbeck::cli {

inline constexpr char kSupervisorLog[] = "tarnbeck::commands::supervisor";

// Trimmed, digits with one optional leading "+", at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

std::filesystem::path supervisor_lock_path(const std::filesystem::path& state_dir);
std::filesystem::path supervisor_log_path(const std::filesystem::path& state_dir);

// True when |pid| is alive and runs the same program as this process (a process of another
// program that was given the same id does not count).
bool is_process_running(std::uint32_t pid);

// True when a process image name denotes the agent: its last path component, trimmed, begins
// with "tarnbeck-agent" (case-sensitive).
bool is_agent_image(std::string_view name);
// The live process |pid| runs an agent program (its /proc/<pid>/exe; a process whose program
// cannot be seen is not one).
bool is_agent_pid(std::uint32_t pid);

// The held lock. Dropping it lets go of the flock and leaves the file;
// release_supervisor_lock() removes the file when it still names this process.
class SupervisorLock {
 public:
  SupervisorLock() = default;
  SupervisorLock(platform::OwnerLockFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  void release_supervisor_lock();

 private:
  platform::OwnerLockFile file_;
  std::filesystem::path path_;
};

// Takes the lock: creates the directory, then the file. Errors: "Another supervisor is already
// running (pid={}). Remove {} if this is stale." while a supervisor of ours holds it (by flock,
// or named in a file whose process runs this program); the system's error when the file cannot
// be created or written. Logs the stale take-over and "[supervisor] Lock acquired (pid={})".
Result<SupervisorLock> acquire_supervisor_lock(const std::filesystem::path& state_dir);

// Removes a lock file a supervisor left behind, only while holding its flock and only when its
// content is still |seen|: a supervisor that is taking the lock right now (the file still empty)
// or has taken it over holds the flock, and its file stays (false). Never creates the file.
// Errors: kIo, kPermission (the file cannot be opened, read or unlinked; the system's text).
Result<bool> remove_left_supervisor_lock(const std::filesystem::path& lock, std::string_view seen);

// The id in the lock file when it names a live supervisor of ours; none otherwise.
std::optional<std::uint32_t> running_supervisor_pid(const std::filesystem::path& state_dir);

}  // namespace tarnbeck::cli
