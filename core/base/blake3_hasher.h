// BLAKE3 hashing (the official C implementation, with its SIMD code selected at run time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnbeck {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher. Not thread-safe; one hasher per stream of data.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // update() for large pieces: a subtree of at least kWideMin bytes is hashed in four parts on
  // the calling thread and three helper threads kept for the process. The digest is the same as
  // update()'s.
  void update_wide(std::span<const std::uint8_t> data);
  static constexpr std::size_t kWideMin = 1024 * 1024;
  // The 32-byte digest of everything fed so far; the hasher may go on being fed.
  Blake3Digest finalize() const;
  void reset();

 private:
  alignas(8) unsigned char state_[1920];  // blake3_hasher, kept opaque to callers
};

Blake3Digest blake3(std::string_view data);
// Lower-case hex of a digest, as b3sum prints it.
std::string blake3_hex(const Blake3Digest& digest);

}  // namespace tarnbeck
