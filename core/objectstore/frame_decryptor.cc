/*
 * Rebuilds sealed frames from ciphertext pieces cut at arbitrary points and hands each opened
 * frame to a sink at its destination offset. push_ciphertext fills one buffer and opens it
 * whenever it holds a full frame; finish_frames, called after the last piece, opens a shorter
 * remainder. Counter, offset and byte total advance together, only after the sink accepts a frame.
 * check_plaintext_length separately compares a total with the expected size.
 */
#include "core/objectstore/frame_decryptor.h"

#include <fmt/format.h>

#include "core/crypto/sealing.h"

namespace tarnbeck::objectstore {

namespace {

constexpr std::size_t kTag = 16;

std::uint64_t first_counter(std::uint32_t chunk_index, std::uint64_t frames_per_chunk) {
  // Dividing first detects overflow before the product is formed; with 0 frames per chunk the
  // division is skipped and the result is 0.
  if (frames_per_chunk != 0 && chunk_index > UINT64_MAX / frames_per_chunk) return UINT64_MAX;
  return std::uint64_t{chunk_index} * frames_per_chunk;
}

}  // namespace

// context_ is declared before counter_, so the moved-in context is ready when counter_ reads
// frames_per_chunk from it.
FrameDecryptor::FrameDecryptor(FrameDecryptParams context, std::uint32_t chunk_index,
                               std::uint64_t output_offset)
    : context_(std::move(context)),
      counter_(first_counter(chunk_index, context_.frames_per_chunk)),
      offset_(output_offset) {
  if (context_.frame_size == 0) context_.frame_size = 1;
  buffer_.reserve(std::size_t{context_.frame_size} + kTag);
}

Expected<void, std::string> FrameDecryptor::push_ciphertext(std::span<const std::uint8_t> piece,
                                                            const ChunkDestination& sink) {
  const std::size_t sealed = std::size_t{context_.frame_size} + kTag;
  while (!piece.empty()) {
    // With 64-byte frames a sealed frame is 80 bytes: given 70 buffered and a 30-byte piece, 10
    // complete the frame and 20 start the next.
    const std::size_t take = std::min(piece.size(), sealed - buffer_.size());
    buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (buffer_.size() < sealed) break;
    auto plain = crypto::open_frame(*context_.cipher, buffer_, counter_);
    if (!plain) {
      return std::unexpected(fmt::format("decrypt frame {}: {}", counter_, plain.error().message));
    }
    buffer_.clear();
    if (auto written = sink(offset_, *plain); !written) return written;
    offset_ += plain->size();
    produced_ += plain->size();
    ++counter_;
  }
  return {};
}

Expected<std::uint64_t, std::string> FrameDecryptor::finish_frames(const ChunkDestination& sink) {
  if (buffer_.empty()) return produced_;
  auto plain = crypto::open_frame(*context_.cipher, buffer_, counter_);
  if (!plain) {
    return std::unexpected(
        fmt::format("decrypt final frame {}: {}", counter_, plain.error().message));
  }
  buffer_.clear();
  if (auto written = sink(offset_, *plain); !written) return std::unexpected(written.error());
  offset_ += plain->size();
  produced_ += plain->size();
  ++counter_;
  return produced_;
}

Expected<void, std::string> check_plaintext_length(std::uint32_t chunk_index,
                                                   std::uint64_t expected, std::uint64_t written) {
  if (expected == written) return {};
  return std::unexpected(
      fmt::format("Chunk {} plaintext length mismatch: expected {} bytes, wrote {} bytes",
                  chunk_index, expected, written));
}

}  // namespace tarnbeck::objectstore
