/*
 * Keeps one small JSON record per transfer id, holding the last full-stream checksum and the
 * fingerprint of the source it belongs to. A send first calls load, which fingerprints the source
 * and takes a checksum only from a record that matches in full; when the reader delivers the new
 * checksum, the waiter task passes it to persist. Copies of a cache share one closed flag, so a
 * send that ends can stop a copy held by a task still running. The delete and prune functions work
 * on the files alone, without a cache object.
 */
#include "core/transfer/sender/sender_hash_cache.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/config/locations.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/sender/content_checksum.h"
#include "platform/files.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;

namespace {
// A 200-byte key plus ".json" makes a 205-byte name, below the 255-byte limit common to file
// systems.
constexpr std::size_t kMaxKeyLength = 200;
constexpr std::size_t kKeptPrefix = 100;
}  // namespace

std::string sanitize_cache_key(std::string_view transfer_id) {
  // No encoded byte yields a lone "_", so the empty id cannot collide with another id.
  if (transfer_id.empty()) return "_";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(transfer_id.size());
  for (char c : transfer_id) {
    // Plain char may be signed; without the cast a byte above 127 would turn negative and index
    // outside kHex. Example: '/' is 0x2f, so 2 and 15 select "_2f".
    const auto b = static_cast<unsigned char>(c);
    bool plain =
        (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    if (plain) {
      key += c;
    } else if (b == '_') {
      key += "__";
    } else {
      key += '_';
      key += kHex[b >> 4];
      key += kHex[b & 15];
    }
  }
  if (key.size() > kMaxKeyLength) {
    // Never cut an escape in two: back up to the start of the escape that holds byte 100.
    std::size_t cut = 0;
    // Walks whole units of 1, 2 or 3 bytes from the start, because a '_' seen alone does not tell
    // whether it opens an escape or ends one. With 99 letters followed by "__", the step from 99
    // would reach 101, so cut stays 99. Reading key[i + 1] is in range since the key is longer
    // than 200 bytes here.
    for (std::size_t i = 0; i < kKeptPrefix;) {
      std::size_t step = key[i] != '_' ? 1 : (key[i + 1] == '_' ? 2 : 3);
      if (i + step > kKeptPrefix) break;
      i += step;
      cut = i;
    }
    // 'z' is no hex digit, so "_z" never reads as an escape and a shortened key cannot equal a
    // full one. The digest covers the raw id, which separates ids that share a prefix. At most 100
    // + 2 + 64 = 166 bytes result.
    key = key.substr(0, cut) + "_z" + blake3_hex(blake3(transfer_id));
  }
  return key;
}

fs::path sender_hash_cache_path(const fs::path& cache_dir, std::string_view transfer_id) {
  // The key holds no '/' or '.', so an id such as ".." becomes "_2e_2e.json" and stays inside
  // cache_dir.
  return cache_dir / (sanitize_cache_key(transfer_id) + ".json");
}

Result<bool> delete_sender_hash_cache(const fs::path& config_dir, std::string_view transfer_id) {
  const fs::path path = sender_hash_cache_path(config_dir / kSenderHashCacheDir, transfer_id);
  std::error_code ec;
  // A missing file makes remove return false and leaves ec clear, so it is reported as false
  // rather than as an error.
  bool removed = fs::remove(path, ec);
  if (ec) {
    return Error(
        Errc::kIo,
        fmt::format("Failed to delete sender hash cache {}: {}", path.string(), ec.message()), ec);
  }
  return removed;
}

Result<std::uint32_t> prune_sender_hash_cache(const fs::path& config_dir,
                                              std::chrono::seconds max_age,
                                              fs::file_time_type now) {
  const fs::path dir = config_dir / kSenderHashCacheDir;
  std::uint32_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return count;
    return Error(
        Errc::kIo,
        fmt::format("Failed to read sender hash cache dir {}: {}", dir.string(), ec.message()), ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return Error(Errc::kIo, "Failed to read sender hash cache entry: " + ec.message(), ec);
    }
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    std::error_code mec;
    const fs::file_time_type written = fs::last_write_time(path, mec);
    if (mec) {
      return Error(Errc::kIo, "Failed to read sender hash cache entry: " + mec.message(), mec);
    }
    // The comparison is strict, so a record exactly max_age old is deleted.
    if (written > now || now - written < max_age) continue;
    std::error_code rec;
    // A record that vanishes after its time was read is neither an error nor counted.
    if (fs::remove(path, rec)) {
      ++count;
    } else if (rec && rec != std::errc::no_such_file_or_directory) {
      return Error(Errc::kIo,
                   fmt::format("Failed to delete stale sender hash cache {}: {}", path.string(),
                               rec.message()),
                   rec);
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
  // walk were complete. Without this check a walk cut short would be returned as a success.
  if (ec) return Error(Errc::kIo, "Failed to read sender hash cache entry: " + ec.message(), ec);
  return count;
}

SenderHashCache SenderHashCache::disabled(std::string_view transfer_id) {
  SenderHashCache c;
  c.transfer_id_ = std::string(transfer_id);
  return c;
}

SenderHashCache SenderHashCache::load(std::string_view transfer_id,
                                      const std::vector<SourceFile>& files) {
  return load(transfer_id, files, config::config_dir());
}

SenderHashCache SenderHashCache::load(std::string_view transfer_id,
                                      const std::vector<SourceFile>& files,
                                      const fs::path& config_dir) {
  // persist later writes this same fingerprint, not a fresh one. If the source's size or time
  // changes during the send, the record will not match at the next load.
  auto fingerprint = compute_source_fingerprint(files);
  if (!fingerprint) {
    EP_LOG_DEBUG(detail::kBulkTarget, "[SendItems] Sender hash cache disabled for {}: {}",
                 transfer_id, fingerprint.error().message);
    return disabled(transfer_id);
  }
  SenderHashCache c;
  c.path_ = sender_hash_cache_path(config_dir / kSenderHashCacheDir, transfer_id);
  c.transfer_id_ = std::string(transfer_id);
  c.fingerprint_ = std::move(*fingerprint);
  // Set before the record is read, so each early return below still gives a cache that can persist
  // a new checksum.
  c.enabled_ = true;
  auto text = platform::read_file(c.path_);
  if (!text) return c;
  auto record = codec::read<SenderHashCacheRecord>(*text);
  if (!record) return c;
  if (record->schema_version != 1) return c;
  if (record->transfer_id != transfer_id) return c;
  if (!is_hex_checksum(record->checksum)) return c;
  if (!same_fingerprint(record->fingerprint, c.fingerprint_)) return c;
  c.cached_checksum_ = std::move(record->checksum);
  return c;
}

Result<void> SenderHashCache::persist(std::string_view checksum) const {
  if (!enabled_) return ok();
  if (cached_checksum_ && *cached_checksum_ == checksum) return ok();
  if (!is_hex_checksum(checksum)) {
    return Error(Errc::kInvalidInput, "refusing to persist invalid sender hash cache checksum");
  }
  // Tested before create_directories, so a closed cache does not even leave an empty directory
  // behind.
  if (closed_->load()) return ok();
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to create sender hash cache dir: {}", ec.message()),
                 ec);
  }
  SenderHashCacheRecord record{1, transfer_id_, fingerprint_, std::string(checksum)};
  const std::string text = codec::write_pretty(record);
  // A uniquely named sibling, synced and renamed over the record: a concurrent send of the same
  // transfer id can never rename a half-written file into place.
  auto written = platform::write_file_atomically(path_, text, 0600);
  if (!written) {
    return Error(Errc::kIo,
                 fmt::format("Failed to write sender hash cache: {}", written.error().to_string()),
                 written.error().cause);
  }
  // Closed while the record was written: the clean-up that closed it may have run before the
  // rename, so the record goes again.
  if (closed_->load()) {
    std::error_code rec;
    fs::remove(path_, rec);
  }
  return ok();
}

// Close first, then delete the record. A persist that renames before the delete has its file
// removed by that delete; one that renames later sees the flag afterwards and removes the file
// itself.
void SenderHashCache::close() const { closed_->store(true); }

boost::asio::awaitable<ChecksumOutcome> await_and_persist_checksum(ChecksumReceiver checksum,
                                                                   SenderHashCache cache,
                                                                   BlockingPool* pool) {
  std::optional<ChecksumResult> got = co_await checksum.receive();
  if (!got) co_return std::nullopt;
  if (!*got) co_return ChecksumOutcome(std::move(*got));
  std::string sum = std::move(**got);
  Result<void> persisted = ok();
  if (pool != nullptr) {
    // The job borrows cache and sum from the coroutine frame, so the frame must live until the job
    // ends; sum is moved out only after that.
    auto job = [&cache, &sum] { return cache.persist(sum); };
    persisted = co_await pool->run(std::move(job));
  } else {
    persisted = cache.persist(sum);
  }
  if (!persisted) co_return ChecksumOutcome(Result<std::string>(std::move(persisted).error()));
  co_return ChecksumOutcome(Result<std::string>(std::move(sum)));
}

namespace {
// Adds the outer Result that spawn_task expects. The layers are then the task's own result,
// whether the channel delivered anything, and the checksum or its error.
boost::asio::awaitable<Result<ChecksumOutcome>> checksum_task(ChecksumReceiver checksum,
                                                              SenderHashCache cache,
                                                              BlockingPool* pool) {
  ChecksumOutcome out =
      co_await await_and_persist_checksum(std::move(checksum), std::move(cache), pool);
  co_return Result<ChecksumOutcome>(std::move(out));
}
}  // namespace

TaskHandle<ChecksumOutcome> spawn_checksum_waiter(const boost::asio::any_io_executor& ex,
                                                  ChecksumReceiver checksum, SenderHashCache cache,
                                                  BlockingPool* pool) {
  auto task = checksum_task(std::move(checksum), std::move(cache), pool);
  return spawn_task<ChecksumOutcome>(ex, std::move(task), "sender checksum");
}

// Unwraps the layers from the outside in; the last line may dereference twice only because both
// checks passed.
Result<std::string> hash_task_result(Result<ChecksumOutcome> joined) {
  if (!joined) return std::move(joined).error();
  if (!joined->has_value()) return Error(Errc::kCancelled, "Hash channel closed");
  return std::move(**joined);
}

}  // namespace tarnbeck::transfer
