// OVERVIEW: the pending-transfer journal, "<config dir>/pending-p2p-transfers": one file per
// outbound peer-to-peer cloud task, holding the whole task, so a task that waits for its peer or
// is being sent when the agent stops is started again at the next start-up.
//
// The file name is the transfer id in the sender hash cache's reversible encoding
// (transfer::sanitize_cache_key) followed by ".json", so two ids never share an entry. The
// content is the task as pretty-printed TransferTask JSON without a trailing newline, written
// atomically (temporary sibling, fsync, rename) with mode 0600.
//
// Log target "tarnbeck_agent::tasks". Synchronous file work: call on a blocking thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"

namespace tarnbeck::tasks {

inline constexpr char kPendingTransfersDirName[] = "pending-p2p-transfers";

// <config_dir>/pending-p2p-transfers
std::filesystem::path pending_transfers_dir(const std::filesystem::path& config_dir);
// <dir>/<encoded id>.json
std::filesystem::path journal_file_path(const std::filesystem::path& dir,
                                        std::string_view transfer_id);

// Writes the entry of |task| under |config_dir|, creating the directory (0700) when missing.
// Errors: "Failed to create p2p pending dir: {}", "Failed to encode pending p2p task: {}",
// "Failed to persist pending p2p task: {}".
Result<void> write_pending_transfer_entry(const std::filesystem::path& config_dir,
                                          const cloud::TransferTask& task);

// write_pending_transfer_entry, a failure logged ("[P2P] Could not journal transfer {}: {}")
// and otherwise ignored: the task goes on without the ability to resume after a restart.
void write_pending_transfer_journal(const std::filesystem::path& config_dir,
                                    const cloud::TransferTask& task);

// Deletes the entry of |transfer_id|: debug "[P2P] Removed pending transfer journal: {}" when
// one was removed, nothing when there was none, warn "[P2P] Failed to remove pending transfer
// {}: {}" on any other failure.
void remove_pending_transfer_journal(const std::filesystem::path& config_dir,
                                     std::string_view transfer_id);

}  // namespace tarnbeck::tasks
