// OVERVIEW: the content checksum every transfer uses: BLAKE3 (default mode, 32 bytes) written
// as 64 lower-case hexadecimal characters. The checksum of a bundle is that of its files laid
// end to end in list order, however the bytes were cut into chunks or packs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/blake3_hasher.h"

namespace tarnbeck::transfer {

// Pieces above this many bytes count as "large" and go through update_wide, which spreads the
// parts of a piece of at least Blake3Hasher::kWideMin bytes over several threads; the digest is
// the same either way.
inline constexpr std::size_t kLargeHashPiece = 262144;

std::string compute_checksum(std::span<const std::uint8_t> bytes);
std::string compute_checksum(std::string_view bytes);

// True exactly when compute_checksum(bytes) equals |expected| byte for byte (so upper-case hex,
// white space or a prefix never verify).
bool verify_checksum(std::span<const std::uint8_t> bytes, std::string_view expected);

// The incremental form: feed pieces in order, then take the checksum of everything fed.
// Not thread-safe.
class ContentHasher {
 public:
  void update(std::span<const std::uint8_t> piece) { hasher_.update(piece); }
  void update(std::string_view piece) { hasher_.update(piece); }
  // The same for large pieces, hashed on several threads (Blake3Hasher::update_wide).
  void update_wide(std::span<const std::uint8_t> piece) { hasher_.update_wide(piece); }
  // update_wide for a piece above kLargeHashPiece bytes, update for a smaller one.
  void update_by_size(std::span<const std::uint8_t> piece) {
    if (piece.size() > kLargeHashPiece) {
      update_wide(piece);
    } else {
      update(piece);
    }
  }
  std::string finish() const { return blake3_hex(hasher_.finalize()); }

 private:
  Blake3Hasher hasher_;
};

inline ContentHasher new_hasher() { return ContentHasher(); }
// Feeds the next piece, a large one (above kLargeHashPiece bytes) on several threads.
inline void hasher_update(ContentHasher& h, std::span<const std::uint8_t> piece) {
  h.update_by_size(piece);
}
inline std::string hasher_finish(const ContentHasher& h) { return h.finish(); }

// The checksum of zero bytes.
const std::string& empty_content_checksum();

// True when |text| is exactly 64 ASCII hexadecimal digits of either case.
bool is_hex_checksum(std::string_view text);

}  // namespace tarnbeck::transfer
