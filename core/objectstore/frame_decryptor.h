// OVERVIEW: opening the sealed frames of a chunk while its body streams in.
//
// A sealed chunk is a run of frames, each the ciphertext of up to F plaintext bytes followed by
// its 16-byte tag (F + 16 bytes for a full frame; only the last frame of a chunk may be
// shorter). Frames are counted across the transfer: the first frame of chunk i has counter
// i x K (K frames per chunk, saturating), and frame n opens under the nonce 0000 || n and the
// associated data n (big-endian 64-bit), as crypto::open_frame does. Plaintext goes to a sink
// at its offset in the destination as soon as each frame opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/expected.h"
#include "core/crypto/file_key_wrap.h"

namespace tarnbeck::objectstore {

// The decryption context of a sealed transfer: the content key, F and K.
using FrameDecryptParams = crypto::ManifestFileKey;

// Receives plaintext at its destination offset; an error stops decryption and is returned as
// it is.
using ChunkDestination =
    std::function<Expected<void, std::string>(std::uint64_t offset, std::span<const std::uint8_t>)>;

class FrameDecryptor {
 public:
  // |output_offset|: where the chunk's first plaintext byte goes.
  FrameDecryptor(FrameDecryptParams context, std::uint32_t chunk_index,
                 std::uint64_t output_offset);

  // Opens every complete frame now buffered. Errors: "decrypt frame {}: {}" (counter, cipher
  // error), or the sink's error.
  Expected<void, std::string> push_ciphertext(std::span<const std::uint8_t> piece,
                                              const ChunkDestination& sink);
  // Opens what is left as the final frame (at least a tag). Returns the chunk's plaintext
  // bytes. Errors: "decrypt final frame {}: {}", or the sink's error.
  Expected<std::uint64_t, std::string> finish_frames(const ChunkDestination& sink);

 private:
  FrameDecryptParams context_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t counter_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t produced_ = 0;
};

// "Chunk {} plaintext length mismatch: expected {} bytes, wrote {} bytes" unless equal.
Expected<void, std::string> check_plaintext_length(std::uint32_t chunk_index,
                                                   std::uint64_t expected, std::uint64_t written);

}  // namespace tarnbeck::objectstore
