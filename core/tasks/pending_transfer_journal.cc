#include "core/tasks/pending_transfer_journal.h"

#include "core/base/log.h"
#include "core/codec/codec.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "platform/files.h"

namespace tarnbeck::tasks {

namespace fs = std::filesystem;

namespace {
constexpr char kPendingTransferJournalLog[] = "tarnbeck_agent::tasks";
}  // namespace

fs::path pending_transfers_dir(const fs::path& config_dir) {
  return config_dir / kPendingTransfersDirName;
}

fs::path journal_file_path(const fs::path& dir, std::string_view transfer_id) {
  return dir / (transfer::sanitize_cache_key(transfer_id) + ".json");
}

Result<void> write_pending_transfer_entry(const fs::path& config_dir,
                                          const cloud::TransferTask& task) {
  const fs::path dir = pending_transfers_dir(config_dir);
  if (auto made = platform::ensure_directory(dir, 0700); !made) {
    return Error(made.error().code, "Failed to create p2p pending dir: " + made.error().message);
  }
  const std::string text = codec::write_pretty(task);
  if (auto written =
          platform::write_file_atomically(journal_file_path(dir, task.transfer_id), text, 0600);
      !written) {
    return Error(written.error().code,
                 "Failed to persist pending p2p task: " + written.error().message);
  }
  return ok();
}

void write_pending_transfer_journal(const fs::path& config_dir, const cloud::TransferTask& task) {
  if (auto written = write_pending_transfer_entry(config_dir, task); !written) {
    EP_LOG_WARN(kPendingTransferJournalLog, "[P2P] Could not journal transfer {}: {}",
                task.transfer_id, written.error().message);
  }
}

void remove_pending_transfer_journal(const fs::path& config_dir, std::string_view transfer_id) {
  const fs::path path = journal_file_path(pending_transfers_dir(config_dir), transfer_id);
  std::error_code ec;
  if (fs::remove(path, ec)) {
    EP_LOG_DEBUG(kPendingTransferJournalLog, "[P2P] Removed pending transfer journal: {}",
                 transfer_id);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    EP_LOG_WARN(kPendingTransferJournalLog, "[P2P] Failed to remove pending transfer {}: {}",
                transfer_id, ec.message());
  }
}

}  // namespace tarnbeck::tasks
