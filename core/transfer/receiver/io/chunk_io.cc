/*
 * Puts received chunks into the temporary file, records each one once, and computes the file's
 * BLAKE3 digest while data still arrives. A chunk comes in whole through apply_chunk_job() or in
 * pieces through StreamedChunkWriter; either way its flag goes from missing to claimed, its bytes
 * are written, and mark_chunk_received() turns the flag to recorded. The frontier hash then moves
 * over the unbroken run of recorded chunks from byte 0, taking hashes made in memory where they
 * fit and reading the file where they don't. compute_final_checksum() uses that hash if it reached
 * the end, else it reads the whole file. Where both mutexes are needed, the frontier's is taken
 * before partial_bytes'.
 */
#include "core/transfer/receiver/io/chunk_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "core/base/log.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/large_buffer.h"

namespace tarnbeck::transfer {
namespace {

// Largest single read when the frontier or a prehash has to take bytes back from the file.
constexpr std::size_t kFrontierPiece = 4 * 1024 * 1024;
constexpr std::size_t kVerifyPiece = 1024 * 1024;
// A full read of the file stamps activity once per this many bytes (1 GiB), so that a long
// verification still shows as activity.
constexpr std::uint64_t kVerifyStampEvery = 1ull << 30;
constexpr std::size_t kWideHashMin = 256 * 1024;

// Reads exactly |out|.size() bytes at |offset|. Errors carry the tagged text.
Result<void> read_exactly(const platform::PositionedFile& file, std::uint64_t offset,
                          std::span<std::uint8_t> out) {
  // read_at may return fewer bytes than asked, so the loop continues from what has arrived. Zero
  // bytes before the span is full is an error, which also keeps the loop from spinning at the end
  // of the file.
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t at = offset + done;
    Result<std::size_t> n = file.read_at(at, out.subspan(done));
    if (!n) {
      return Error(Errc::kIo,
                   tag_storage_error(fmt::format("seek_read failed at offset {}", at), n.error()),
                   n.error().cause);
    }
    if (*n == 0) return Error(Errc::kIo, fmt::format("seek_read read 0 bytes at offset {}", at));
    done += *n;
  }
  return ok();
}

// Starts writing bytes [offset, offset + length) of chunk |index| to the device, so that the
// sync before the final checksum does not wait for the whole file. A failure only means that
// sync has more to do.
void start_chunk_writeback(const ReceiveFile& state, std::uint32_t index, std::uint64_t offset,
                           std::uint64_t length) {
  std::shared_ptr<platform::PositionedFile> file = state.temp_file.load();
  if (!file) return;
  const std::uint64_t at = static_cast<std::uint64_t>(index) * state.chunk_size + offset;
  if (auto started = file->start_writeback(at, length); !started) {
    EP_LOG_DEBUG(detail::kReceiverTarget, "[Receiver] Early write-back at {} failed: {}", at,
                 started.error().message);
  }
}

// advance_frontier_hash with the frontier's lock |held| by the caller. |ranged|: the hash of a
// chunk just recorded, taken in when the frontier stands at its start, else kept in |ahead|.
void advance_frontier_locked(
    ReceiveFile& state, const std::unique_lock<std::mutex>& held,
    std::optional<FrontierBytes> in_memory, const PrehashedChunk* prehashed,
    std::optional<std::pair<std::uint32_t, Blake3RangeHasher>> ranged = std::nullopt);

}  // namespace

Result<void> write_chunk_at(const ReceiveFile& state, std::uint32_t index,
                            std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::shared_ptr<platform::PositionedFile> file = state.temp_file.load();
  if (!file) return Error(Errc::kIo, "File handle not available");
  // The caller's offset is relative to the chunk; from here on it is a position in the file. Index
  // 3 with chunk_size 1000 and offset 20 writes at 3020.
  offset += static_cast<std::uint64_t>(index) * state.chunk_size;
  while (!bytes.empty()) {
    Result<std::size_t> n = file->write_at(offset, bytes);
    if (!n) {
      std::string text =
          tag_storage_error(fmt::format("seek_write failed at offset {}", offset), n.error());
      // Only an exhausted store is noted on the state as well; other write errors reach just the
      // caller.
      if (is_storage_exhausted(n.error().cause)) note_storage_failure(state, text);
      return Error(Errc::kIo, std::move(text), n.error().cause);
    }
    if (*n == 0) {
      return Error(Errc::kIo, fmt::format("seek_write wrote 0 bytes at offset {}", offset));
    }
    offset += *n;
    bytes = bytes.subspan(*n);
  }
  return ok();
}

// Gives a claimed chunk back so that another copy can be accepted. The caller must own the claim,
// as neither the flag nor the index is checked. The flag changes before claims.settled(), here as
// in mark_chunk_received(), so whoever reacts to the settlement finds the claim already gone.
void release_claim(ReceiveFile& state, std::uint32_t index) {
  state.received[index].store(kChunkMissing);
  state.claims.settled();
}

// Moves a chunk to recorded and counts its bytes. Returns true to exactly one caller per chunk as
// long as the flag stays recorded; a duplicate or an index out of range gets false and adds
// nothing to the counters.
bool mark_chunk_received(ReceiveFile& state, std::uint32_t index, std::uint64_t bytes) {
  stamp_transfer_activity(state);
  if (index >= state.received.size()) return false;
  std::atomic<std::uint8_t>& flag = state.received[index];
  std::uint8_t expected = kChunkMissing;
  if (!flag.compare_exchange_strong(expected, kChunkRecorded)) {
    // The failed exchange has put the flag's real value into expected. A claimed chunk needs this
    // second exchange, and only that route settles a claim; a chunk recorded straight from missing
    // had none.
    if (expected != kChunkClaimed || !flag.compare_exchange_strong(expected, kChunkRecorded)) {
      return false;
    }
    state.claims.settled();
  }
  {
    // The entry goes and the full length is added under one lock, so received_bytes() cannot count
    // the chunk twice or miss it in between.
    std::lock_guard lock(state.partial_bytes.mu);
    state.partial_bytes.value.erase(index);
    state.bytes_done.fetch_add(bytes);
  }
  stamp_transfer_activity(state);
  state.first_data_at.set_if_unset(std::chrono::steady_clock::now());
  // Raised after bytes_done, so a reader that loads the count first, as receive_progress_update()
  // does, finds the bytes of every chunk it counted.
  state.received_count.fetch_add(1);
  return true;
}

// Takes one whole chunk: opens the seal, decompresses, checks the length, claims, writes, records
// and hashes. Returns true when this copy was recorded and false when another copy holds or has
// recorded the chunk. Everything that can reject the payload runs before the claim, so only a
// failed write has to release it.
Result<bool> apply_chunk_job(ReceiveFile& state, std::uint32_t index, Bytes payload,
                             bool compressed) {
  if (index >= state.received.size()) {
    return Error(Errc::kInvalidInput, "Invalid chunk index");
  }
  // The seal is opened before decompression because the compressed bytes are what was sealed.
  // kChunkDecompressLimit is passed to the decompression, ahead of the tighter check against the
  // chunk's own range.
  if (state.transfer_key) {
    Result<Bytes> opened = crypto::open_if_keyed(std::move(payload), state.transfer_key);
    if (!opened) return std::move(opened).error();  // "Decryption failed: ..."
    payload = std::move(opened).value();
  }
  if (compressed) {
    Result<Bytes> plain = crypto::check_decompressed_size(payload, kChunkDecompressLimit);
    if (!plain) {
      return Error(Errc::kCorrupt, "Decompression failed: " + plain.error().message);
    }
    payload = std::move(plain).value();
  }
  std::uint64_t range = expected_chunk_length(state.file_size, state.chunk_size, index);
  if (payload.size() > range) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Chunk {} is {} bytes, more than its {} byte range", index,
                             payload.size(), range));
  }
  // Claim the chunk: a copy that finds it claimed or recorded leaves the file alone, so bytes
  // that may already be in the frontier hash never change under it.
  std::uint8_t expected = kChunkMissing;
  if (!state.received[index].compare_exchange_strong(expected, kChunkClaimed)) {
    stamp_transfer_activity(state);
    return false;
  }
  Result<void> written = write_chunk_at(state, index, payload);
  if (!written) {
    release_claim(state, index);
    return std::move(written).error();
  }
  start_chunk_writeback(state, index, 0, payload.size());
  bool fresh = mark_chunk_received(state, index, payload.size());
  // A chunk at the frontier is hashed from its bytes here, not read back from the file.
  if (fresh) advance_frontier_hash(state, false, FrontierBytes{index, payload});
  // The next chunk's read may reuse this one's memory.
  platform::recycle_large_bytes(std::move(payload));
  return fresh;
}

// Expects the flag to be claimed already, as claim() does, and takes over the duty to settle it.
StreamedChunkWriter::StreamedChunkWriter(std::shared_ptr<ReceiveFile> state, std::uint32_t index,
                                         std::uint64_t payload_len)
    : state_(std::move(state)), index_(index), payload_len_(payload_len), claimed_(true) {
  if (state_->transfer_key) cipher_.emplace(crypto::new_aes_gcm(*state_->transfer_key));
  // A range hasher can hash this chunk from its own file offset, wherever the frontier stands, but
  // only if chunks start on a kAlign boundary. Otherwise range_ stays empty and prehash() works
  // from a copy of the frontier's hash.
  if (state_->chunk_size != 0 && state_->chunk_size % Blake3RangeHasher::kAlign == 0 &&
      state_->file_size != 0) {
    range_.emplace(static_cast<std::uint64_t>(index_) * state_->chunk_size);
  }
}

// The claim moves with the writer. Clearing claimed_ in the source keeps its destructor from
// releasing a claim that the new object now owns, and from using the state_ pointer that was moved
// away.
StreamedChunkWriter::StreamedChunkWriter(StreamedChunkWriter&& other) noexcept
    : state_(std::move(other.state_)),
      index_(other.index_),
      payload_len_(other.payload_len_),
      taken_(other.taken_),
      claimed_(std::exchange(other.claimed_, false)),
      failed_(other.failed_),
      cipher_(std::move(other.cipher_)),
      opening_(std::move(other.opening_)),
      nonce_(other.nonce_),
      tag_(other.tag_),
      prehash_(std::move(other.prehash_)),
      prehash_off_(other.prehash_off_),
      range_(std::move(other.range_)) {}

// A writer dropped before finish() leaves the chunk missing again, so a later copy can fill it.
StreamedChunkWriter::~StreamedChunkWriter() {
  if (claimed_) release_claim(*state_, index_);
}

// Starts a chunk whose payload will arrive in pieces. payload_len is the length on the wire, seal
// included. An empty optional means another copy already holds or has recorded the chunk, which is
// no error; bad lengths and indexes are errors and leave the flag untouched.
Result<std::optional<StreamedChunkWriter>> StreamedChunkWriter::claim(
    std::shared_ptr<ReceiveFile> state, std::uint32_t index, std::uint64_t payload_len) {
  if (index >= state->total_chunks || index >= state->received.size()) {
    return Error(Errc::kInvalidInput, "Invalid chunk index");
  }
  std::uint64_t plain = payload_len;
  if (state->transfer_key) {
    // Checked before the subtraction below, which would wrap for a payload shorter than its seal.
    if (payload_len < crypto::kSealOverhead) {
      return Error(Errc::kCorrupt,
                   std::string("Decryption failed: Invalid data: ") + crypto::kMissingNonceOrTag);
    }
    plain = payload_len - crypto::kSealOverhead;
  }
  const std::uint64_t range = expected_chunk_length(state->file_size, state->chunk_size, index);
  if (plain > range) {
    return Error(
        Errc::kInvalidInput,
        fmt::format("Chunk {} is {} bytes, more than its {} byte range", index, plain, range));
  }
  // As in apply_chunk_job: a copy that finds the chunk claimed or recorded leaves the file alone.
  std::uint8_t expected = kChunkMissing;
  if (!state->received[index].compare_exchange_strong(expected, kChunkClaimed)) {
    stamp_transfer_activity(*state);
    return std::optional<StreamedChunkWriter>();
  }
  return std::optional<StreamedChunkWriter>(
      StreamedChunkWriter(std::move(state), index, payload_len));
}

// Ends the writer for good: the claim is released once, and later calls to write() or finish() get
// kInternal. It hands the error back so that callers can return it directly.
Error StreamedChunkWriter::fail(Error e) {
  failed_ = true;
  if (claimed_) {
    release_claim(*state_, index_);
    claimed_ = false;
  }
  return e;
}

// Accepts the next piece of the payload, split at any point. For a sealed chunk the piece is
// overwritten with its plaintext. Those bytes reach the file before the tag has been checked, so
// they count for nothing until finish() records the chunk.
Result<void> StreamedChunkWriter::write(std::span<std::uint8_t> piece) {
  if (failed_ || !claimed_) return Error(Errc::kInternal, "chunk writer already ended");
  // taken_ never exceeds payload_len_, so this subtraction cannot wrap, whereas taken_ +
  // piece.size() might.
  if (piece.size() > payload_len_ - taken_) {
    return fail(
        Error(Errc::kInvalidInput, fmt::format("Chunk {} is longer than announced", index_)));
  }
  const std::uint64_t start = taken_;
  taken_ += piece.size();
  if (!cipher_) return write_and_prehash(start, piece);
  // Sealed: nonce | ciphertext | tag. The nonce and the tag are kept aside; the ciphertext is
  // opened in place and written at its plaintext offset.
  const std::uint64_t body_end = payload_len_ - crypto::kTagSize;
  // Position within the sealed payload, which picks the branch below. With a 12-byte nonce, a
  // 16-byte tag and a 128-byte payload, positions 0 to 11 are the nonce, 12 to 111 the ciphertext
  // for plaintext offsets 0 to 99, and 112 to 127 the tag. One piece may cross all three.
  std::uint64_t at = start;
  std::size_t used = 0;
  while (used < piece.size()) {
    const std::size_t left = piece.size() - used;
    if (at < crypto::kNonceSize) {
      const std::size_t n = std::min<std::size_t>(left, crypto::kNonceSize - at);
      std::memcpy(nonce_.data() + at, piece.data() + used, n);
      at += n;
      used += n;
      // Opening can start only once the whole nonce is here, which may take several pieces.
      if (at == crypto::kNonceSize) {
        auto opening = crypto::SealingStream::start_open(*cipher_, nonce_);
        if (!opening) {
          return fail(Error(opening.error().code, "Decryption failed: " + opening.error().message));
        }
        opening_.emplace(std::move(*opening));
      }
    } else if (at < body_end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, body_end - at));
      std::span<std::uint8_t> body = piece.subspan(used, n);
      Result<void> opened = opening_->update(body, body.data());
      if (!opened) {
        return fail(Error(opened.error().code, "Decryption failed: " + opened.error().message));
      }
      Result<void> written = write_and_prehash(at - crypto::kNonceSize, body);
      // The claim has already been released through fail() inside write_and_prehash().
      if (!written) return written;
      at += n;
      used += n;
    } else {
      const std::size_t n = std::min<std::size_t>(left, payload_len_ - at);
      std::memcpy(tag_.data() + (at - body_end), piece.data() + used, n);
      at += n;
      used += n;
    }
  }
  return ok();
}

Result<void> StreamedChunkWriter::write_and_prehash(std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) {
  Result<void> written = write_chunk_at(*state_, index_, bytes, offset);
  // Bytes are hashed only after they are written, so a hash kept for the frontier describes what
  // the file was given.
  if (!written) return fail(std::move(written).error());
  stamp_transfer_activity(*state_);
  start_chunk_writeback(*state_, index_, offset, bytes.size());
  prehash(offset, bytes);
  return ok();
}

// Checks the length and the tag, then records the chunk and hands its hash to the frontier.
// Returns false if the chunk turned out to be recorded already. The three routes at the end differ
// only in where the hash comes from.
Result<bool> StreamedChunkWriter::finish() {
  if (failed_ || !claimed_) return Error(Errc::kInternal, "chunk writer already ended");
  if (taken_ != payload_len_) {
    return fail(
        Error(Errc::kInvalidInput, fmt::format("Chunk {} is shorter than announced", index_)));
  }
  std::uint64_t plain = payload_len_;
  if (cipher_) {
    if (!opening_) return fail(Error(Errc::kCorrupt, "Decryption failed: Decryption failed"));
    Result<void> opened = opening_->finish_open(tag_);
    if (!opened) {
      return fail(Error(opened.error().code, "Decryption failed: " + opened.error().message));
    }
    plain = payload_len_ - crypto::kSealOverhead;
  }
  // mark_chunk_received() settles the claim from here on. Were this still true, the destructor
  // would set a recorded chunk back to missing.
  claimed_ = false;
  const std::uint64_t start = static_cast<std::uint64_t>(index_) * state_->chunk_size;
  // The hash is usable only if it covers exactly this chunk's plaintext, from its start to start +
  // plain.
  if (range_ && range_->end() == start + plain && !state_->direct_pack.load()) {
    // Held from before the chunk is recorded. Otherwise another thread could see the flag and read
    // the chunk back from the file before its hash is handed over.
    std::unique_lock lock(state_->frontier.mu);
    const bool fresh = mark_chunk_received(*state_, index_, plain);
    if (fresh) {
      advance_frontier_locked(*state_, lock, std::nullopt, nullptr,
                              std::make_pair(index_, std::move(*range_)));
    }
    range_.reset();
    return fresh;
  }
  // No hash of the whole chunk exists, so the frontier will read it from the file. This call does
  // not wait for the lock: if another thread has it, a later advance picks the chunk up.
  if (!prehash_ || prehash_->at != plain) {
    const bool fresh = mark_chunk_received(*state_, index_, plain);
    if (fresh) advance_frontier_hash(*state_, false);
    return fresh;
  }
  // The frontier is held from before the chunk is recorded, so no other thread reads it back
  // meanwhile: its state is the prehash's.
  std::unique_lock lock(state_->frontier.mu);
  const bool fresh = mark_chunk_received(*state_, index_, plain);
  if (fresh) advance_frontier_locked(*state_, lock, std::nullopt, &*prehash_);
  return fresh;
}

// Hashes a piece just written, so that the chunk need not be read back. With range_ the chunk is
// hashed on its own; without it, hashing starts once the frontier has reached this chunk, from a
// copy of the frontier's hash.
void StreamedChunkWriter::prehash(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  ReceiveFile& state = *state_;
  if (range_) {
    // Pieces come in order; one that does not follow leaves the chunk to be read back.
    if (range_->end() != range_->offset() + offset) {
      range_.reset();
      return;
    }
    range_->update(bytes);
    return;
  }
  if (prehash_off_ || state.direct_pack.load() || state.file_size == 0) return;
  if (!prehash_) {
    const std::uint64_t start =
        static_cast<std::uint64_t>(index_) * std::max<std::uint32_t>(state.chunk_size, 1);
    std::unique_lock lock(state.frontier.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the frontier is moving: look again at the next piece
    FrontierHash& f = state.frontier.value;
    // The copy is of use only if the frontier has hashed exactly the bytes before this chunk. A
    // missing hasher is the same as that only for chunk 0.
    if (f.hashed != start || (!f.hasher && start != 0)) return;
    if (!f.hasher) f.hasher.emplace();
    // Works on a copy, so a chunk that later fails leaves the frontier's own hash untouched. The
    // generation shows later whether the frontier was reset in the meantime.
    prehash_.emplace(PrehashedChunk{index_, f.generation, 0, *f.hasher});
    // The file reads below run without the lock, so other threads are not held up by them.
    lock.unlock();
    // The bytes this writer wrote before the frontier came here: read back once.
    std::shared_ptr<platform::PositionedFile> file = state.temp_file.load();
    Bytes buffer;
    // If the frontier arrives when this writer stands at offset 6 MiB, the loop reads 4 MiB and
    // then 2 MiB, and hashing goes on with the current piece.
    while (file && prehash_->at < offset) {
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(kFrontierPiece, offset - prehash_->at));
      if (buffer.size() < len) buffer.resize(len);
      std::span<std::uint8_t> piece(buffer.data(), len);
      if (!read_exactly(*file, start + prehash_->at, piece)) break;
      prehash_->hasher.update_wide(piece);
      prehash_->at += len;
    }
  }
  // Pieces come in order, and a read-back that stopped short ends here too.
  if (prehash_->at != offset) {
    // prehash_off_ stops further attempts for this chunk, which would read the same bytes again;
    // finish() then leaves the chunk to the frontier's own read.
    prehash_.reset();
    prehash_off_ = true;
    return;
  }
  prehash_->hasher.update_wide(bytes);
  prehash_->at += bytes.size();
}

// Adds recorded bytes and the partial counts under the lock that mark_chunk_received() uses to
// move one into the other. The sum stops at the 64-bit maximum instead of wrapping, and the result
// is capped at the file size.
std::uint64_t received_bytes(ReceiveFile& state) {
  std::lock_guard lock(state.partial_bytes.mu);
  std::uint64_t total = state.bytes_done.load();
  for (const auto& [index, bytes] : state.partial_bytes.value) {
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
  }
  return std::min(total, state.file_size);
}

std::uint32_t first_missing_chunk(const ReceiveFile& state) {
  for (std::size_t i = 0; i < state.received.size(); ++i) {
    // A claimed chunk still counts as missing, because its bytes may be incomplete.
    if (state.received[i].load() != kChunkRecorded) return static_cast<std::uint32_t>(i);
  }
  return state.total_chunks;
}

// With wait false, a busy lock means an immediate return. Nothing is lost: the chunk stays flagged
// as recorded, and a later advance reads it from the file if no hash was kept.
// compute_final_checksum() waits, since it needs the result.
void advance_frontier_hash(ReceiveFile& state, bool wait, std::optional<FrontierBytes> in_memory,
                           const PrehashedChunk* prehashed) {
  std::unique_lock lock(state.frontier.mu, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  advance_frontier_locked(state, lock, in_memory, prehashed);
}

namespace {

// Moves the hash forward chunk by chunk until it meets one that is not recorded. Throughout,
// f.hasher has taken in exactly bytes 0 to f.hashed. For each chunk it tries a range hash, then
// the bytes in memory, then a prehash, and last a read of the file; the digest is the same by any
// route.
void advance_frontier_locked(ReceiveFile& state, const std::unique_lock<std::mutex>& held,
                             std::optional<FrontierBytes> in_memory,
                             const PrehashedChunk* prehashed,
                             std::optional<std::pair<std::uint32_t, Blake3RangeHasher>> ranged) {
  EP_CHECK(held.owns_lock() && held.mutex() == &state.frontier.mu);
  if (state.direct_pack.load() || state.file_size == 0) return;
  std::shared_ptr<platform::PositionedFile> file = state.temp_file.load();
  if (!file) return;
  FrontierHash& f = state.frontier.value;
  if (!f.hasher) {
    f.hasher.emplace();
    f.hashed = 0;
  }
  std::uint64_t step = std::max<std::uint32_t>(state.chunk_size, 1);
  // A chunk finished ahead of the frontier leaves its hash here. With the frontier at chunk 3, the
  // hash of chunk 5 waits until 3 and 4 are recorded, and one call can then take in all three. The
  // size limit bounds memory; a hash that finds no room is dropped and its chunk read back later.
  if (ranged && ranged->second.offset() > f.hashed && f.ahead.size() < kMaxChunksHashedAhead) {
    f.ahead.insert_or_assign(ranged->first, std::move(ranged->second));
    ranged.reset();
  }
  Bytes buffer;
  while (f.hashed < state.file_size) {
    std::uint64_t i = f.hashed / step;
    if (i >= state.received.size() || state.received[i].load() != kChunkRecorded) break;
    // The last chunk may be short: with file_size 10 and step 4, chunk 2 ends at min(10, 12) = 10.
    std::uint64_t end = std::min(state.file_size, (i + 1) * step);
    if (f.hashed == i * step) {
      // A chunk hashed from its pieces: taken in without reading it back.
      const Blake3RangeHasher* range = nullptr;
      auto kept = f.ahead.find(static_cast<std::uint32_t>(i));
      if (ranged && ranged->first == i) {
        range = &ranged->second;
      } else if (kept != f.ahead.end()) {
        range = &kept->second;
      }
      // A range hash that does not reach exactly the chunk's end cannot be joined on, so the chunk
      // falls through to the sources below.
      const bool whole = range && range->offset() == f.hashed && range->end() == end;
      if (whole) {
        range->absorb_into(*f.hasher);
        f.hashed = end;
      }
      // Erased whether it was used or not, since the frontier is about to pass this chunk and the
      // entry would only take up room.
      if (kept != f.ahead.end()) f.ahead.erase(kept);
      if (whole) continue;
    }
    if (in_memory && in_memory->index == i && f.hashed == i * step &&
        in_memory->bytes.size() == end - f.hashed) {
      f.hasher->update_wide(in_memory->bytes);
      f.hashed = end;
      continue;
    }
    // A prehash from before a reset carries an older generation and is refused.
    if (prehashed && prehashed->index == i && f.hashed == i * step &&
        prehashed->generation == f.generation && prehashed->at == end - f.hashed) {
      // Replaces the whole hasher rather than adding to it: the prehash began as a copy of this
      // one and so already contains everything before the chunk.
      f.hasher = prehashed->hasher;
      f.hashed = end;
      continue;
    }
    while (f.hashed < end) {
      std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(kFrontierPiece, end - f.hashed));
      // No piece is longer than one chunk, so small chunks do not pay for a 4 MiB buffer each.
      if (buffer.empty()) {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFrontierPiece, step)));
      }
      std::span<std::uint8_t> piece(buffer.data(), len);
      Result<void> read = read_exactly(*file, f.hashed, piece);
      if (!read) {
        EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Frontier hash read failed: {}",
                    read.error().message);
        // Starts over from byte 0 at the next advance. The new generation rules out prehashes
        // copied from the hash that is dropped here.
        f.hasher.reset();
        f.hashed = 0;
        ++f.generation;
        return;
      }
      f.hasher->update_wide(piece);
      f.hashed += len;
    }
  }
}

}  // namespace

// Returns the hex digest of the whole file. The frontier hash answers if it covers the full size;
// a direct_pack transfer, an empty file, a missing chunk or a failed frontier read leads to the
// full read below.
Result<std::string> compute_final_checksum(ReceiveFile& state) {
  if (!state.direct_pack.load() && state.temp_file && state.file_size != 0) {
    advance_frontier_hash(state, true);
    std::optional<Blake3Hasher> done;
    {
      std::lock_guard lock(state.frontier.mu);
      FrontierHash& f = state.frontier.value;
      // Checked again under the lock, because advance_frontier_hash() has released it and another
      // thread may have moved or reset the frontier.
      if (f.hasher && f.hashed == state.file_size) {
        // The hasher is moved out so that finalising runs without the lock. The frontier goes back
        // to its start, so another call has to build the hash anew.
        done = std::move(f.hasher);
        f.hasher.reset();
        f.hashed = 0;
        ++f.generation;
        f.ahead.clear();
      }
    }
    if (done) {
      EP_LOG_DEBUG(detail::kReceiverTarget, "[Receiver] Verify served by frontier hash for {}",
                   state.transfer_id);
      return blake3_hex(done->finalize());
    }
  }
  // The open handle: the file that the chunks were written to, whatever stands at its name now.
  std::shared_ptr<platform::PositionedFile> file = state.temp_file.load();
  if (!file) {
    Result<platform::PositionedFile> opened =
        platform::PositionedFile::open(state.temp_path, platform::PositionedFile::Mode::kReadOnly);
    if (!opened) return std::move(opened).error();
    file = std::make_shared<platform::PositionedFile>(std::move(*opened));
  }
  Blake3Hasher hasher;
  Bytes buffer(kVerifyPiece);
  std::uint64_t offset = 0;
  std::uint64_t next_stamp = kVerifyStampEvery;
  for (;;) {
    Result<std::size_t> n = file->read_at(offset, buffer);
    if (!n) return std::move(n).error();
    // Reading stops at the file's real end, not at state.file_size. An empty file gives the digest
    // of no bytes.
    if (*n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), *n);
    // Larger reads go to the multi-threaded update (the same digest).
    if (*n > kWideHashMin) {
      hasher.update_wide(piece);
    } else {
      hasher.update(piece);
    }
    offset += *n;
    // One step is enough, as a read brings at most 1 MiB and cannot pass two marks.
    if (offset >= next_stamp) {
      stamp_transfer_activity(state);
      next_stamp += kVerifyStampEvery;
    }
  }
  stamp_transfer_activity(state);
  return blake3_hex(hasher.finalize());
}

// Builds the next progress record, or nothing before the first data, once verification has begun,
// or when every chunk is recorded.
std::optional<cloud::KvBody> receive_progress_update(ReceiveFile& state,
                                                     bool verification_started) {
  if (!state.first_data_at.get()) return std::nullopt;
  if (verification_started) return std::nullopt;
  std::uint32_t count = state.received_count.load();
  if (count >= state.total_chunks) return std::nullopt;
  std::uint64_t bytes = received_bytes(state);
  double rate;
  {
    std::lock_guard lock(state.speed_window.mu);
    // The sample is taken even if no record follows, so the rate window also sees the stretches
    // without new bytes.
    rate = record_throughput_sample(state.speed_window.value, bytes);
  }
  std::uint64_t previous_bytes = state.last_reported_bytes.exchange(bytes);
  bool previous_positive = state.rate_positive.exchange(rate > 0);
  // A stall is reported once: after a record with 500 bytes and a positive rate, the same 500
  // bytes at rate 0 still go out because the previous rate was positive, and the next identical
  // state is held back.
  if (bytes == previous_bytes && !(rate > 0) && !previous_positive) return std::nullopt;
  cloud::KvBody body;
  body.transfer_id = state.transfer_id;
  body.status = "transferring";
  body.bytes_transferred = bytes;
  body.speed = rate;
  body.eta = rate > 0 ? eta_seconds(state.file_size, bytes, rate) : 0;
  body.completed_chunks = count;
  body.total_chunks = state.total_chunks;
  return body;
}

std::optional<std::uint64_t> receive_elapsed_ms(const ReceiveFile& state) {
  if (state.resumed.load()) return std::nullopt;
  std::optional<SteadyTime> first = state.first_data_at.get();
  if (!first) return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - *first;
  // Tested before the cast to unsigned, which would turn a negative span into a huge number.
  // Fractions of a millisecond are dropped below.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tarnbeck::transfer
