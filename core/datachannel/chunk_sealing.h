// OVERVIEW: sealing a data-channel chunk for the wire, in the chunk's own buffer.
//
// The sealed payload is nonce (12) | ciphertext | tag (16). The nonce and the tag go out as
// pieces of their own and the ciphertext is made where the chunk lies, so no second
// chunk-sized buffer is held while it is written.
//
// ChunkFrameSource hands a chunk's frame payload to the streamed frame writer a piece at a time:
// a sealed chunk is sealed piece by piece in its buffer just before each piece is written, so
// the sealing of one piece and the sending of the one before overlap with the socket's own
// buffer and a chunk is never sealed whole before its first byte goes out. A chunk still being
// read (transfer::ChunkFill) gives each piece once its reader has it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/crypto/sealing.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::datachannel {

// The payload of one chunk's frame in pieces of |piece| bytes: the chunk's bytes as they are,
// or, with |cipher|, its sealed form (nonce | ciphertext | tag, the bytes of one seal over the
// whole chunk) made a piece at a time in the chunk's own buffer on |pool|. |chunk|, |cipher| and
// |pool| outlive the source.
class ChunkFrameSource final : public FramePayloadSource {
 public:
  static constexpr std::size_t kDefaultPiece = 4 * 1024 * 1024;
  ChunkFrameSource(transfer::ChunkBuffer& chunk, const crypto::SealingCipher* cipher,
                   BlockingPool& pool, std::size_t piece = kDefaultPiece);

  // The frame's payload length: the chunk's, 28 more when sealed.
  std::size_t payload_len() const;
  // Errors: "Encryption failed" (sealing_failed() then tells it from a write failure);
  // (kIo) "The chunk's bytes could not be read from the source" when the chunk's reader ended
  // short of the next piece (read_failed()).
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next() override;
  bool sealing_failed() const { return sealing_failed_; }
  bool read_failed() const { return read_failed_; }

 private:
  Error unread();

  transfer::ChunkBuffer& chunk_;
  const crypto::SealingCipher* cipher_;
  BlockingPool& pool_;
  std::size_t piece_;
  std::size_t at_ = 0;  // plaintext bytes handed out
  bool started_ = false;
  bool ended_ = false;
  bool sealing_failed_ = false;
  bool read_failed_ = false;
  std::optional<crypto::SealingStream> sealing_;
  std::array<std::uint8_t, crypto::kNonceSize> nonce_{};
  std::array<std::uint8_t, crypto::kTagSize> tag_{};
};

}  // namespace tarnbeck::datachannel
