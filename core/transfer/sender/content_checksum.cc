/*
 * Each one-shot checksum runs a fresh ContentHasher through a single plain update, whatever the
 * size, and the verifying and empty-input functions build on that.
 */
#include "core/transfer/sender/content_checksum.h"

namespace tarnbeck::transfer {

std::string compute_checksum(std::span<const std::uint8_t> bytes) {
  ContentHasher h;
  h.update(bytes);
  return h.finish();
}

std::string compute_checksum(std::string_view bytes) {
  ContentHasher h;
  h.update(bytes);
  return h.finish();
}

bool verify_checksum(std::span<const std::uint8_t> bytes, std::string_view expected) {
  return compute_checksum(bytes) == expected;
}

const std::string& empty_content_checksum() {
  // Computed once, on the first call; the language makes this initialisation thread-safe, and
  // later calls share the same string.
  static const std::string kEmpty = compute_checksum(std::string_view());
  return kEmpty;
}

bool is_hex_checksum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace tarnbeck::transfer
