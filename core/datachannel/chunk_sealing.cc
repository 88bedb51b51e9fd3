/*
 * Yields one chunk's payload as spans, one for each call of next(). Without a cipher they are
 * views of the chunk; with one they are the nonce, the pieces sealed in place, the tag, and then
 * an empty span. Waiting for the reader and sealing pieces run on the pool, while position and
 * flags change in the coroutine, so calls must not overlap. Sealing overwrites the plaintext, so a
 * source makes one pass.
 */
#include "core/datachannel/chunk_sealing.h"

#include <algorithm>
#include <utility>

namespace tarnbeck::datachannel {

// A piece size of 0 is raised to 1, as next() would otherwise never advance.
ChunkFrameSource::ChunkFrameSource(transfer::ChunkBuffer& chunk,
                                   const crypto::SealingCipher* cipher, BlockingPool& pool,
                                   std::size_t piece)
    : chunk_(chunk), cipher_(cipher), pool_(pool), piece_(std::max<std::size_t>(piece, 1)) {}

Error ChunkFrameSource::unread() {
  read_failed_ = true;
  return Error(Errc::kIo, "The chunk's bytes could not be read from the source");
}

std::size_t ChunkFrameSource::payload_len() const {
  return chunk_.size() + (cipher_ != nullptr ? crypto::kSealOverhead : 0);
}

boost::asio::awaitable<Result<std::span<const std::uint8_t>>> ChunkFrameSource::next() {
  using Piece = std::span<const std::uint8_t>;
  const std::size_t n = chunk_.size();
  if (cipher_ == nullptr) {
    // Plain: the chunk goes out as it lies, a piece at a time, each once its reader has it.
    const std::size_t from = at_;
    // With 5000 bytes in pieces of 999, the sixth call runs from 4995 to 5000; a later one gets an
    // empty span.
    const std::size_t to = from + std::min(piece_, n - from);
    // Bytes already there skip the trip through the pool.
    if (!chunk_.has_filled(to)) {
      transfer::ChunkBuffer* chunk = &chunk_;
      auto wait_filled = [chunk, to] { return chunk->wait_filled(to); };
      const bool filled = co_await pool_.run(std::move(wait_filled));
      if (!filled) co_return unread();
    }
    at_ = to;
    co_return Piece(chunk_.data() + from, at_ - from);
  }
  if (!started_) {
    started_ = true;
    auto sealing = crypto::SealingStream::start_seal(*cipher_, nonce_);
    if (!sealing) {
      sealing_failed_ = true;
      co_return std::move(sealing).error();
    }
    sealing_.emplace(std::move(*sealing));
    co_return Piece(nonce_);
  }
  if (at_ < n) {
    const std::size_t len = std::min(piece_, n - at_);
    std::uint8_t* bytes = chunk_.data() + at_;
    crypto::SealingStream* sealing = &*sealing_;
    transfer::ChunkBuffer* chunk = &chunk_;
    const std::size_t to = at_ + len;
    // Waits (on the pool) for the reader to have the piece, then seals it in place.
    auto seal = [sealing, chunk, bytes, len, to]() -> std::optional<Result<void>> {
      if (!chunk->wait_filled(to)) return std::nullopt;
      return sealing->update(std::span<const std::uint8_t>(bytes, len), bytes);
    };
    std::optional<Result<void>> sealed = co_await pool_.run(std::move(seal));
    if (!sealed) co_return unread();
    if (!*sealed) {
      sealing_failed_ = true;
      co_return std::move(*sealed).error();
    }
    at_ += len;
    co_return Piece(bytes, len);
  }
  // An empty chunk comes straight here after the nonce, so its payload is nonce and tag alone.
  if (!ended_) {
    ended_ = true;
    Result<void> done = sealing_->finish_seal(tag_);
    if (!done) {
      sealing_failed_ = true;
      co_return std::move(done).error();
    }
    co_return Piece(tag_);
  }
  co_return Piece();
}

}  // namespace tarnbeck::datachannel
