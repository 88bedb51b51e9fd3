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

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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
// A chunk job holds the chunk while it writes it (see apply_chunk_job in chunk_io.h). A claimed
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
//
// A receive that goes quiet (its sender cut off, or gone) need not keep its file open: park()
// lets the slot's handle go, so the file closes once no job holds it any more, and keeps how to
// open the same file again; the next load() opens it anew (a parked slot whose file cannot be
// opened again loads none, and tries again the next time).
class TempFileSlot {
 public:
  using Reopen = std::function<std::shared_ptr<platform::PositionedFile>()>;

  std::shared_ptr<platform::PositionedFile> load() const {
    std::lock_guard lock(mu_);
    if (!file_ && reopen_) file_ = reopen_();
    return file_;
  }
  void store(std::shared_ptr<platform::PositionedFile> file) {
    std::lock_guard lock(mu_);
    file_ = std::move(file);
    reopen_ = nullptr;
  }
  void reset() { store(nullptr); }
  // Lets the open file go, keeping |reopen| for the next load(). Returns false (and keeps
  // nothing) when no file is open.
  bool park(Reopen reopen) {
    std::lock_guard lock(mu_);
    if (!file_) return false;
    file_.reset();
    reopen_ = std::move(reopen);
    return true;
  }
  // Whether a file is open or can be opened again.
  explicit operator bool() const {
    std::lock_guard lock(mu_);
    return file_ != nullptr || reopen_ != nullptr;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<platform::PositionedFile> file_;
  Reopen reopen_;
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

// The per-chunk flags of a transfer (kChunk* values), made as chunks arrive: the table is cut
// into pages of kChunkFlagPage flags, and a page is allocated the first time one of its flags
// is reached for a change. An announced count therefore costs only the page directory (one
// pointer per page) until chunks come, however large the count. Reading a flag through a
// const table allocates nothing: a flag of a page not made yet reads as kChunkMissing.
//
// Thread-safety: size() is fixed at construction; pages are published with an atomic
// compare-and-swap, so flags may be reached from any thread at once.
inline constexpr std::size_t kChunkFlagPage = 4096;
class ChunkFlags {
 public:
  ChunkFlags() = default;
  explicit ChunkFlags(std::size_t count)
      : size_(count),
        pages_(std::make_unique<std::atomic<std::atomic<std::uint8_t>*>[]>(page_count(count))) {}
  ~ChunkFlags() { free_pages(); }
  ChunkFlags(const ChunkFlags&) = delete;
  ChunkFlags& operator=(const ChunkFlags&) = delete;
  ChunkFlags(ChunkFlags&& other) noexcept { *this = std::move(other); }
  // Only before the table is shared.
  ChunkFlags& operator=(ChunkFlags&& other) noexcept {
    if (this != &other) {
      free_pages();
      size_ = std::exchange(other.size_, 0);
      pages_ = std::move(other.pages_);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  // The flag of chunk |i|, its page made when it is not yet. REQUIRES: i < size().
  std::atomic<std::uint8_t>& operator[](std::size_t i) {
    std::atomic<std::uint8_t>* page = pages_[i / kChunkFlagPage].load(std::memory_order_acquire);
    if (page == nullptr) page = make_page(i / kChunkFlagPage);
    return page[i % kChunkFlagPage];
  }
  // The flag of chunk |i| for reading; a page not made yet reads as missing. REQUIRES: i < size().
  const std::atomic<std::uint8_t>& operator[](std::size_t i) const {
    static const std::atomic<std::uint8_t> kMissing{kChunkMissing};
    const std::atomic<std::uint8_t>* page =
        pages_[i / kChunkFlagPage].load(std::memory_order_acquire);
    return page == nullptr ? kMissing : page[i % kChunkFlagPage];
  }
  // Bytes held by the pages made so far and the directory.
  std::size_t allocated_bytes() const {
    std::size_t bytes = page_count(size_) * sizeof(void*);
    for (std::size_t p = 0; p < page_count(size_); ++p) {
      if (pages_[p].load(std::memory_order_acquire) != nullptr) bytes += page_length(p);
    }
    return bytes;
  }

  // Reads every flag in order (const access: allocates nothing).
  class ConstIterator {
   public:
    ConstIterator(const ChunkFlags* flags, std::size_t i) : flags_(flags), i_(i) {}
    const std::atomic<std::uint8_t>& operator*() const { return (*flags_)[i_]; }
    ConstIterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const ConstIterator& other) const { return i_ == other.i_; }

   private:
    const ChunkFlags* flags_;
    std::size_t i_;
  };
  ConstIterator begin() const { return ConstIterator(this, 0); }
  ConstIterator end() const { return ConstIterator(this, size_); }

 private:
  static std::size_t page_count(std::size_t count) {
    return count / kChunkFlagPage + (count % kChunkFlagPage != 0 ? 1 : 0);
  }
  // The last page holds only the flags that remain.
  std::size_t page_length(std::size_t page) const {
    return std::min(kChunkFlagPage, size_ - page * kChunkFlagPage);
  }
  std::atomic<std::uint8_t>* make_page(std::size_t page) {
    auto* made = new std::atomic<std::uint8_t>[page_length(page)]();
    std::atomic<std::uint8_t>* expected = nullptr;
    if (pages_[page].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      return made;
    }
    delete[] made;  // another thread made it first
    return expected;
  }
  void free_pages() {
    if (!pages_) return;
    for (std::size_t p = 0; p < page_count(size_); ++p) delete[] pages_[p].load();
    pages_.reset();
  }

  std::size_t size_ = 0;
  std::unique_ptr<std::atomic<std::atomic<std::uint8_t>*>[]> pages_;
};

struct ReceiveFile {
  ReceiveFile() = default;
  ReceiveFile(const ReceiveFile&) = delete;
  ReceiveFile& operator=(const ReceiveFile&) = delete;
  virtual ~ReceiveFile() = default;

  // Replaces |received| by |count| flags, all missing. Call before the object is shared.
  void reset_received(std::size_t count) { received = ChunkFlags(count); }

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
  ChunkFlags received;     // one flag per chunk: kChunk* values
  ChunkClaimWatch claims;  // rung when a claimed flag changes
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
  // Once DirectPack is on: the manifest text each pack arrived with, by pack index, made as the
  // packs arrive (never sized by the announced count).
  Guarded<std::optional<std::map<std::uint32_t, std::string>>> direct_pack_manifests;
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
  // Set once the receive was dropped and its files are going: no sidecar is saved any more, and
  // a save at work then removes what it wrote, so a chunk job or a save still at work cannot
  // bring the removed sidecar back.
  std::atomic<bool> discarded{false};
  // The text of a chunk write that failed because the volume is full or read only: the receive
  // cannot go on, and the receiver ends it (note_storage_failure).
  mutable Guarded<std::optional<std::string>> storage_failure;
  // bytes_done when the last sidecar save was claimed (progress_save_due).
  std::atomic<std::uint64_t> bytes_at_last_save{0};
  // Steady-clock nanoseconds of the last claimed save; 0 before the first.
  std::atomic<std::int64_t> last_save_at_ns{0};
  // received_count as read just before the snapshot of the last sidecar save that landed: every
  // chunk recorded by then is on record.
  std::atomic<std::uint32_t> saved_count{0};
};

// Records |text| as the storage failure of |state| (the first one stays).
inline void note_storage_failure(const ReceiveFile& state, std::string text) {
  std::lock_guard lock(state.storage_failure.mu);
  if (!state.storage_failure.value) state.storage_failure.value = std::move(text);
}

// The storage failure noted for |state|, if any.
inline std::optional<std::string> storage_failure_of(const ReceiveFile& state) {
  std::lock_guard lock(state.storage_failure.mu);
  return state.storage_failure.value;
}

}  // namespace tarnbeck::transfer
