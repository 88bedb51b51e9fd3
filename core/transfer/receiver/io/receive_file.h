// OVERVIEW: ReceiveFile, the file-side half of a transfer's receive state: where the data goes,
// the open temporary file, which chunks are on disk, the byte and activity figures, and the
// frontier hash of the contiguous received prefix.
//
// The receiver's per-transfer state derives from it, so the chunk, sidecar, accounting and
// DirectPack operations of this library work on one shared object whose field names are the
// same everywhere. A ReceiveFile is shared (by std::shared_ptr) between the active-transfer
// table, the chunk jobs on the blocking pool, the data channel and the verifier; it is never
// copied.
//
// Thread-safety: plain fields (ids, paths, geometry, transfer_key, mtime) are set once before
// the object is shared and only read afterwards. Every other field is an atomic or sits
// behind its own mutex; each mutex is held only for a short section that never waits, and no
// two of them are held at once.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/async/wait_queue.h"
#include "core/base/blake3_hasher.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/crypto/crypto_types.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/share_folder.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

// A value with the mutex that guards it. Take the lock for short sections only:
//   { std::lock_guard lock(slot.mu); slot.value.push_back(x); }
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value{};
};

// Values of one entry of ReceiveFile::received.
inline constexpr std::uint8_t kChunkMissing = 0;
inline constexpr std::uint8_t kChunkRecorded = 1;
// A chunk job holds the chunk while it writes it (see apply_chunk in chunk_io.h). A claimed
// chunk counts as missing everywhere; only its claimer may record it.
inline constexpr std::uint8_t kChunkClaimed = 2;

// The incremental BLAKE3 state over bytes [0, hashed) of the temporary file. While |hasher| is
// present it has been fed exactly those bytes and every chunk overlapping them is recorded;
// whenever it is found absent a fresh hasher starts at hashed = 0. |generation| grows each time
// the hasher is dropped or taken, so a copy of the state tells whether it is still the same run.
//
// |ahead| holds the hashes of chunks recorded before the frontier reached them (each hashed from
// its pieces as they were written, so none is read back), until the frontier takes them in; at
// most kMaxChunksHashedAhead of them, a chunk beyond that is read back when the frontier comes.
inline constexpr std::size_t kMaxChunksHashedAhead = 64;
struct FrontierHash {
  std::optional<Blake3Hasher> hasher;
  std::uint64_t hashed = 0;
  std::uint64_t generation = 0;
  std::map<std::uint32_t, Blake3RangeHasher> ahead;
};

// The shared handle of the open temporary file. load() hands out a new reference, so a job
// that holds one can finish its write or read even when the slot is cleared meanwhile.
class TempFileSlot {
 public:
  std::shared_ptr<platform::PositionedFile> load() const {
    std::lock_guard lock(mu_);
    return file_;
  }
  void store(std::shared_ptr<platform::PositionedFile> file) {
    std::lock_guard lock(mu_);
    file_ = std::move(file);
  }
  void reset() { store(nullptr); }
  explicit operator bool() const { return load() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::PositionedFile> file_;
};

// Where a chunk request waits for the copy that holds its chunk: the holder either records the
// chunk or lets its claim go, and every change of a flag out of kChunkClaimed rings here
// (release_claim, mark_chunk_received), so the waiter can answer with what became of the chunk.
class ChunkClaimWatch {
 public:
  ChunkClaimWatch() = default;
  ChunkClaimWatch(const ChunkClaimWatch&) = delete;
  ChunkClaimWatch& operator=(const ChunkClaimWatch&) = delete;

  // Lets every waiter look at its flag again.
  void settled() {
    std::lock_guard lock(mu_);
    waiters_.notify_all();
  }

  // Waits until |flag| holds another value than kChunkClaimed (at once when it does now).
  // Errors: kCancelled "chunk claim wait cancelled".
  boost::asio::awaitable<Result<void>> wait_unclaimed(const std::atomic<std::uint8_t>& flag);

  // True while some request waits.
  bool has_waiters() const {
    std::lock_guard lock(mu_);
    return !waiters_.empty();
  }

 private:
  mutable std::mutex mu_;
  tarnbeck::detail::WaitQueue<void> waiters_{mu_};
};

inline boost::asio::awaitable<Result<void>> ChunkClaimWatch::wait_unclaimed(
    const std::atomic<std::uint8_t>& flag) {
  tarnbeck::detail::WaitQueue<void>::Attempt attempt =
      [&flag](
          tarnbeck::detail::WaitCall call) -> std::optional<tarnbeck::detail::WaitOutcome<void>> {
    if (call != tarnbeck::detail::WaitCall::kTry || flag.load() == kChunkClaimed)
      return std::nullopt;
    return tarnbeck::detail::WaitOutcome<void>{};
  };
  auto [ec] = co_await waiters_.async_wait(std::move(attempt),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Error(Errc::kCancelled, "chunk claim wait cancelled", ec);
  co_return ok();
}

// A monotonic instant that is set at most once (later calls keep the first value).
class SetOnceInstant {
 public:
  // Sets the instant to |t| when it is still unset; returns whether this call set it.
  bool set_if_unset(SteadyTime t) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = t;
    return true;
  }
  std::optional<SteadyTime> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SteadyTime> value_;
};

struct ReceiveFile {
  ReceiveFile() = default;
  ReceiveFile(const ReceiveFile&) = delete;
  ReceiveFile& operator=(const ReceiveFile&) = delete;
  virtual ~ReceiveFile() = default;

  // Replaces |received| by |count| flags, all missing. Call before the object is shared.
  void reset_received(std::size_t count) {
    received = std::vector<std::atomic<std::uint8_t>>(count);
  }

  // --- set once before sharing, read-only afterwards ---
  std::string transfer_id;
  std::string file_name;
  std::string expected_checksum;        // lower-case hex as announced; empty when unknown
  std::filesystem::path final_path;     // the destination (DirectPack: its top entry)
  std::filesystem::path temp_path;      // temporary file; DirectPack: the staging directory
  std::filesystem::path progress_path;  // the progress sidecar; empty when there is none
  // The folder that holds final_path, temp_path and progress_path, reached from the share root
  // without following links for every change made there. Empty for a folder registered without
  // chunks (it has no temporary files) and for states built outside Initiate (tests), which
  // then work by path; a DirectPack switch or commit refuses such a state.
  ShareFolder folder;
  std::optional<std::int64_t> mtime;  // seconds since the Unix epoch, as announced
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::optional<crypto::Key32> transfer_key;  // end-to-end key every chunk payload is sealed with

  // --- shared, changed while the transfer runs ---
  TempFileSlot temp_file;
  std::vector<std::atomic<std::uint8_t>> received;  // one flag per chunk: kChunk* values
  ChunkClaimWatch claims;                           // rung when a claimed flag changes
  Guarded<std::unordered_map<std::uint32_t, std::uint64_t>> partial_bytes;  // in-flight bytes
  std::atomic<std::uint64_t> bytes_done{0};          // bytes of recorded chunks
  std::atomic<std::uint32_t> received_count{0};      // recorded chunks
  std::atomic<std::uint64_t> last_activity_secs{0};  // receiver-clock second (monotonic_now)
  SetOnceInstant first_data_at;
  Guarded<std::optional<SteadyTime>> last_progress_at;
  Guarded<SpeedCalculator> speed_window;
  std::atomic<std::uint64_t> last_reported_bytes{0};
  std::atomic<bool> rate_positive{false};
  Guarded<FrontierHash> frontier;
  std::atomic<bool> direct_pack{false};
  // Re-initiated while still registered (set by a later Initiate while jobs run): no elapsed
  // time is reported.
  std::atomic<bool> resumed{false};
  // DirectPack: the staging directory, opened once without following a link when it was made;
  // every pack is written beneath this handle, never by path. Absent for every other transfer
  // (parallel folder mode included), whose packs are refused.
  Guarded<std::optional<platform::ConfinedDir>> staging_dir;
  // One slot per chunk once DirectPack is on: the manifest text each pack arrived with.
  Guarded<std::optional<std::vector<std::optional<std::string>>>> direct_pack_manifests;
  // DirectPack: the staged files of packs [0, next) read back from disk and hashed in order as
  // the packs were recorded (read_back_direct_packs), so the verification goes on from |next|.
  // The lock is held while files are read.
  struct DirectPackReadBack {
    std::optional<Blake3Hasher> hasher;
    std::size_t next = 0;
    bool failed = false;  // a read-back failed: the verification reads everything itself
  };
  mutable Guarded<DirectPackReadBack> direct_pack_read_back;
  // Set before a pack already recorded is written again: what was read back may be old.
  mutable std::atomic<bool> direct_pack_read_back_stale{false};
  // Serialises sidecar saves, so a later save never lands under an earlier one.
  std::mutex sidecar_mu;
  // bytes_done when the last sidecar save was claimed (progress_save_due).
  std::atomic<std::uint64_t> bytes_at_last_save{0};
  // Steady-clock nanoseconds of the last claimed save; 0 before the first.
  std::atomic<std::int64_t> last_save_at_ns{0};
  // received_count as read just before the snapshot of the last sidecar save that landed: every
  // chunk recorded by then is on record.
  std::atomic<std::uint32_t> saved_count{0};
};

}  // namespace tarnbeck::transfer
