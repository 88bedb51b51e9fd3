#include "core/datachannel/chunk_sealing.h"

#include <algorithm>
#include <utility>

namespace tarnbeck::datachannel {

ChunkFrameSource::ChunkFrameSource(transfer::ChunkBuffer& chunk,
                                   const crypto::SealingCipher* cipher, BlockingPool& pool,
                                   std::size_t piece)
    : chunk_(chunk), cipher_(cipher), pool_(pool), piece_(std::max<std::size_t>(piece, 1)) {}

std::size_t ChunkFrameSource::payload_len() const {
  return chunk_.size() + (cipher_ != nullptr ? crypto::kSealOverhead : 0);
}

boost::asio::awaitable<Result<std::span<const std::uint8_t>>> ChunkFrameSource::next() {
  using Piece = std::span<const std::uint8_t>;
  const std::size_t n = chunk_.size();
  if (cipher_ == nullptr) {
    // Plain: the chunk goes out as it lies, a piece at a time.
    const std::size_t from = at_;
    at_ += std::min(piece_, n - at_);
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
    auto seal = [sealing, bytes, len] {
      return sealing->update(std::span<const std::uint8_t>(bytes, len), bytes);
    };
    Result<void> sealed = co_await pool_.run(std::move(seal));
    if (!sealed) {
      sealing_failed_ = true;
      co_return std::move(sealed).error();
    }
    at_ += len;
    co_return Piece(bytes, len);
  }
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
