// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding) with canonical decoding, the
// form in which keys, public keys and signatures travel. Thin forms over core/base/base64.h that
// give nothing instead of an error (callers here only need "is it a key") and wipe key bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/crypto_types.h"

namespace tarnbeck::crypto {

// Encodes |data| with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> data);

// Decodes canonical standard base64: the length must be a multiple of 4, padding must be
// exactly what the length needs, every other character must be in the alphabet, and the unused
// trailing bits of the last character must be zero. Anything else gives nothing.
std::optional<Bytes> decode_base64(std::string_view text);

// As decode_base64, and the result must be exactly 32 bytes.
std::optional<Key32> decode_base64_key32(std::string_view text);

}  // namespace tarnbeck::crypto
