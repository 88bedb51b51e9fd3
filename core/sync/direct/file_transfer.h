// OVERVIEW: the transfer stage of a direct pair run: sends the files the other endpoint needs,
// at most four at a time. A file of at most 64 MiB travels in one transfer request (whole, or a
// delta against the receiver's copy, sync_payload.h), tried up to four times with waits of
// 500 ms, 1 s and 2 s; a larger one goes chunked through the bulk sender, one such file per run
// at a time while small files keep flowing. No file fails the run: every outcome ends in the
// run's tally (files and bytes sent, failure texts, the files that arrived with their content
// hashes) and, for files of the run's planned list, in file events of the live view.
//
// Thread-safe: the tasks of one run share the scope; counters are atomic, the lists locked.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/semaphore.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/rate_limiter.h"
#include "core/node/tarn_node.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/serving/send_back.h"

namespace tarnbeck::sync {

inline constexpr std::uint64_t kSyncInlineLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kSyncLargeChunkSize = 33'554'432;
inline constexpr std::size_t kSyncFilesInFlight = 4;
inline constexpr std::uint32_t kSyncSmallFileRetries = 3;

class SyncTransferTally {
 public:
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint32_t> sent_files{0};

  void add_failure(std::string text);
  void add_transferred(std::string path, std::string checksum);
  std::vector<std::string> failures() const;
  std::vector<std::pair<std::string, std::string>> transferred() const;

 private:
  mutable std::mutex failures_mu_;
  std::vector<std::string> failures_;  // guarded by failures_mu_
  mutable std::mutex transferred_mu_;
  std::vector<std::pair<std::string, std::string>> transferred_;  // guarded by transferred_mu_
};

// What every file task of one run shares. Built once per run, then only read (the tally and the
// gate change under their own guards).
struct FileTransferScope {
  p2p::TarnNode node;
  std::shared_ptr<BlockingPool> pool;
  SyncPairConfig pair;
  std::string run_id;  // "sync-<uuid>"
  SyncRunReporter reporter{"", nullptr};
  std::filesystem::path source_root;
  // The source share's reader: a file it could not read is not sent. Null: the agent's rights.
  std::shared_ptr<const platform::AccountAccess> reader;
  p2p::PeerId peer;
  std::map<std::string, std::uint64_t, std::less<>> file_index;  // only these report events
  std::map<std::string, std::string, std::less<>> signatures;    // base64 librsync signatures
  std::shared_ptr<const SyncDataChannelContext> data_channel;    // optional
  std::shared_ptr<config::RateLimiter> limiter;                  // none: no limit
  std::chrono::milliseconds first_retry_wait{500};
  Semaphore large_gate{1};
  SyncTransferTally tally;
};

// Runs one file task per path, list order, at most four in flight; returns when all ended.
boost::asio::awaitable<void> sync_transfer_files(std::shared_ptr<FileTransferScope> scope,
                                                 std::vector<std::string> paths);

// The pair id without ":reverse", or with it appended when it has none.
std::string receiver_leg_id(std::string_view pair_id);

// "<run id>-<relative path>-<attempt>".
std::string small_transfer_id(std::string_view run_id, std::string_view relative_path,
                              std::uint32_t attempt);

// The transfer task of a chunked send. Errors: split_sync_path's for |relative_path|.
Result<cloud::TransferTask> build_sync_large_task(const FileTransferScope& scope,
                                                  const std::string& relative_path,
                                                  std::uint64_t size,
                                                  std::optional<std::int64_t> mtime);

}  // namespace tarnbeck::sync
