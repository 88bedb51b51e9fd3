/*
 * Adapts the shared base64 functions to optionals, dropping the decoder's error, and clears a
 * key's decoded bytes once they are copied or refused.
 */
#include "core/crypto/strict_base64.h"

#include <algorithm>

#include "core/base/base64.h"

namespace tarnbeck::crypto {

std::string encode_base64(std::span<const std::uint8_t> data) {
  return ::tarnbeck::base64_encode(data);
}

std::optional<Bytes> decode_base64(std::string_view text) {
  auto bytes = ::tarnbeck::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Key32> decode_base64_key32(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != 32) {
    // A result of the wrong length, say 31 bytes, is wiped too before being refused.
    if (bytes) secure_zero(*bytes);
    return std::nullopt;
  }
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  secure_zero(*bytes);
  return key;
}

}  // namespace tarnbeck::crypto
