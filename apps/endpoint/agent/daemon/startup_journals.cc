#include "apps/endpoint/agent/daemon/startup_journals.h"

#include "core/base/log.h"
#include "core/codec/codec.h"
#include "platform/files.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {
constexpr char kStartupJournalsLog[] = "tarnbeck_agent::daemon";

bool is_json_name(const fs::path& p) { return p.extension() == ".json"; }
}  // namespace

std::uint32_t sweep_sealing_key_journal(const fs::path& dir, std::chrono::seconds max_age,
                                        fs::file_time_type now) {
  std::uint32_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      EP_LOG_WARN(kStartupJournalsLog, "[R2] Failed to read sealing-key journal dir {}: {}",
                  dir.string(), ec.message());
    }
    return 0;
  }
  // A step that fails also ends the walk: its error is looked at before the end is.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_json_name(path)) continue;
    std::error_code mec;
    const auto modified = fs::last_write_time(path, mec);
    if (mec) {
      EP_LOG_WARN(kStartupJournalsLog, "[R2] Failed to read sealing-key journal entry: {}: {}",
                  path.string(), mec.message());
      continue;
    }
    if (modified > now) continue;
    if (now - modified < max_age) continue;
    std::error_code rec;
    if (fs::remove(path, rec)) {
      ++count;
    } else if (rec && rec != std::errc::no_such_file_or_directory) {
      EP_LOG_WARN(kStartupJournalsLog, "[R2] Failed to remove stale sealing-key journal {}: {}",
                  path.string(), rec.message());
    }
  }
  if (ec) {
    EP_LOG_WARN(kStartupJournalsLog, "[R2] Failed to read sealing-key journal entry: {}",
                ec.message());
  }
  if (count > 0)
    EP_LOG_INFO(kStartupJournalsLog, "[Cleanup] Removed {} stale R2 sealing-key journal(s)", count);
  return count;
}

std::vector<cloud::TransferTask> read_pending_transfers(const fs::path& dir) {
  std::vector<cloud::TransferTask> tasks;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      EP_LOG_WARN(kStartupJournalsLog, "[P2P] Failed to read pending transfer dir {}: {}",
                  dir.string(), ec.message());
    }
    return tasks;
  }
  // A step that fails also ends the walk: its error is looked at before the end is.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_json_name(path)) continue;
    auto text = platform::read_file(path);
    if (!text) {
      EP_LOG_WARN(kStartupJournalsLog, "[P2P] Failed to read pending transfer {}: {}",
                  path.string(), text.error().to_string());
      continue;
    }
    auto task = codec::read<cloud::TransferTask>(*text);
    if (!task) {
      EP_LOG_WARN(kStartupJournalsLog, "[P2P] Ignoring unreadable pending transfer {}: {}",
                  path.string(), task.error().message);
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  if (ec) {
    EP_LOG_WARN(kStartupJournalsLog, "[P2P] Failed to read pending transfer entry: {}",
                ec.message());
  }
  return tasks;
}

}  // namespace tarnbeck::agent
