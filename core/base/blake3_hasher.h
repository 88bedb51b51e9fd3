// BLAKE3 hashing (the official C implementation, with its SIMD code selected at run time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  friend class Blake3RangeHasher;
  alignas(8) unsigned char state_[1920];  // blake3_hasher, kept opaque to callers
};

// The hash of one range of a stream, taken in order in pieces of any size before the bytes ahead
// of the range are known; absorb_into() then gives a hasher that has taken exactly the bytes
// ahead the state update() over the range would have given it. The range must start at a whole
// number of kAlign bytes. Kept as the chaining values of the range's complete subtrees (at most
// two per level, a few KiB for any range) and the bytes of its last chunk; large subtrees are
// hashed as update_wide() hashes them. Not thread-safe.
class Blake3RangeHasher {
 public:
  static constexpr std::uint64_t kAlign = 1024;  // BLAKE3's chunk

  // REQUIRES: offset % kAlign == 0.
  explicit Blake3RangeHasher(std::uint64_t offset);
  void update(std::span<const std::uint8_t> data);
  std::uint64_t offset() const { return offset_; }
  // Where the bytes taken so far end in the stream.
  std::uint64_t end() const { return end_; }
  // REQUIRES: |hasher| has taken exactly offset() bytes (and only update()s and absorbs).
  void absorb_into(Blake3Hasher& hasher) const;

 private:
  struct Node {
    std::uint64_t first_chunk = 0;
    std::uint64_t chunks = 0;  // a power of two
    std::array<std::uint8_t, 32> cv{};
  };
  void push(Node node);

  std::uint64_t offset_;
  std::uint64_t end_;
  std::vector<Node> nodes_;
  std::array<std::uint8_t, kAlign> last_{};  // the bytes of the chunk not hashed yet
  std::size_t last_len_ = 0;
};

Blake3Digest blake3(std::string_view data);
// Lower-case hex of a digest, as b3sum prints it.
std::string blake3_hex(const Blake3Digest& digest);

}  // namespace tarnbeck
