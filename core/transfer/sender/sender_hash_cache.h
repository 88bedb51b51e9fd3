// OVERVIEW: the sender hash cache: per transfer id, the full-stream checksum of the last send
// together with the fingerprint of the source it was computed over, so a resumed send of an
// unchanged source can start reading at the peer's chunk boundary instead of hashing from byte
// 0.
//
// Records live in "<config dir>/sender-hash-cache", one file per transfer id, pretty-printed:
//   {
//     "schemaVersion": 1,
//     "transferId": "t-1",
//     "fingerprint": {"kind": "single", "path": "/data/a", "size": 3, "mtime_ns": 17...},
//     "checksum": "<64 hex>"
//   }
// A record is used only when its schema is 1, its transfer id matches byte for byte, its
// checksum is 64 hex digits and its fingerprint equals the source's fingerprint now; anything
// else (missing, unreadable, foreign) is silently not used. Records are replaced atomically.
//
// File names are an injective encoding of the transfer id (see sanitize_cache_key), so two
// transfers never share a record.
//
// Thread-safety: a SenderHashCache is a value; copies may be used on different threads. Two
// sends of one transfer id at once write the same record and the last replacement wins.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/transfer/common/source_file.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/source_fingerprint.h"

namespace tarnbeck::transfer {

inline constexpr char kSenderHashCacheDir[] = "sender-hash-cache";

struct SenderHashCacheRecord {
  std::uint8_t schema_version = 1;
  std::string transfer_id;
  SourceFingerprint fingerprint;
  std::string checksum;
};
EP_RECORD(SenderHashCacheRecord, EP_FIELD(schema_version, "schemaVersion"),
          EP_FIELD(transfer_id, "transferId"), EP_FIELD(fingerprint, "fingerprint"),
          EP_FIELD(checksum, "checksum"));

// The file-name key of a transfer id. ASCII letters, digits and '-' stand for themselves; '_'
// is written "__" and every other byte "_xx" (two lower-case hex digits), so different ids never
// share a key and ordinary ids (UUIDs) keep their own text. The empty id is "_". A key longer
// than 200 bytes keeps its first 100 bytes and ends in "_z" and the BLAKE3 hex digest of the id.
std::string sanitize_cache_key(std::string_view transfer_id);

// <cache_dir>/<key>.json
std::filesystem::path sender_hash_cache_path(const std::filesystem::path& cache_dir,
                                             std::string_view transfer_id);

// Deletes the record of |transfer_id| under <config_dir>/sender-hash-cache. True when a file was
// removed, false when there was none.
// Errors: kIo "Failed to delete sender hash cache {path}: {cause}".
Result<bool> delete_sender_hash_cache(const std::filesystem::path& config_dir,
                                      std::string_view transfer_id);

// Deletes the records under <config_dir>/sender-hash-cache last written |max_age| or more before
// |now| (the system clock, read once by the caller); names not ending in exactly ".json" and
// times after |now| are kept. Returns how many were deleted; a missing directory gives 0. The
// walk stops at the first failure, keeping what it deleted before.
// Errors (kIo): "Failed to read sender hash cache dir {dir}: {cause}", "Failed to read sender
// hash cache entry: {cause}", "Failed to delete stale sender hash cache {path}: {cause}".
Result<std::uint32_t> prune_sender_hash_cache(const std::filesystem::path& config_dir,
                                              std::chrono::seconds max_age,
                                              std::filesystem::file_time_type now);

class SenderHashCache {
 public:
  // Computes the source's fingerprint and looks for a matching record under
  // <config_dir>/sender-hash-cache. Never fails: a fingerprint error gives a disabled cache
  // (logged at debug level), a missing or unusable record an enabled one without a checksum.
  static SenderHashCache load(std::string_view transfer_id, const std::vector<SourceFile>& files,
                              const std::filesystem::path& config_dir);
  // The same under the endpoint's configuration directory.
  static SenderHashCache load(std::string_view transfer_id, const std::vector<SourceFile>& files);
  // A cache that never has a checksum and never writes.
  static SenderHashCache disabled(std::string_view transfer_id);

  // Stores |checksum| for this transfer id. Nothing is written when disabled or when the same
  // checksum was read from the record. Errors (kInvalidInput, kIo):
  //   "refusing to persist invalid sender hash cache checksum"
  //   "Failed to create sender hash cache dir: {cause}"
  //   "Failed to encode sender hash cache: {cause}"
  //   "Failed to write sender hash cache: {cause}"
  Result<void> persist(std::string_view checksum) const;
  // Ends the writes of this cache and of every copy of it: a persist that has not begun writes
  // nothing, and one under way removes what it wrote. The send calls it when it ends, so a
  // checksum that arrives after a cancel's clean-up never brings the record back. Never blocks.
  void close() const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& transfer_id() const { return transfer_id_; }
  const SourceFingerprint& fingerprint() const { return fingerprint_; }
  const std::optional<std::string>& cached_checksum() const { return cached_checksum_; }
  bool enabled() const { return enabled_; }

 private:
  std::filesystem::path path_;
  std::string transfer_id_;
  SourceFingerprint fingerprint_ = BundleSource{};
  std::optional<std::string> cached_checksum_;
  bool enabled_ = false;
  // Shared by the copies, so closing one closes them all.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The checksum task's outcome: the checksum, the reader's (or persist's) error, or none when the
// checksum channel closed without a result.
using ChecksumOutcome = std::optional<Result<std::string>>;

// Waits for the reader's checksum and persists it into |cache|. A persist failure replaces the
// checksum with its error. With |pool| the record is written on it, else on the calling thread.
// REQUIRES: |pool|, when given, outlives the wait.
boost::asio::awaitable<ChecksumOutcome> await_and_persist_checksum(ChecksumReceiver checksum,
                                                                   SenderHashCache cache,
                                                                   BlockingPool* pool);

// Starts await_and_persist_checksum as a task on |ex|.
TaskHandle<ChecksumOutcome> spawn_checksum_waiter(const boost::asio::any_io_executor& ex,
                                                  ChecksumReceiver checksum, SenderHashCache cache,
                                                  BlockingPool* pool);

// The checksum from a joined checksum task: "Hash channel closed" (kCancelled) for a closed
// channel; the task's checksum or error otherwise.
Result<std::string> hash_task_result(Result<ChecksumOutcome> joined);

}  // namespace tarnbeck::transfer
