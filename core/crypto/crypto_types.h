// OVERVIEW: byte and key types shared by the crypto library, secure wiping and the random
// source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/hex.h"

namespace tarnbeck::crypto {

using ::tarnbeck::Bytes;
// A 32-byte symmetric key, X25519 secret or public key, or Ed25519 seed or public key.
using Key32 = std::array<std::uint8_t, 32>;

// Overwrites |data| with zeros in a way the compiler may not drop.
void secure_zero(std::span<std::uint8_t> data);
template <std::size_t N>
void secure_zero(std::array<std::uint8_t, N>& a) {
  secure_zero(std::span<std::uint8_t>(a.data(), a.size()));
}

// Fills |out| from the cryptographically secure random source (per-thread generator seeded by
// the operating system). A failure of the source ends the program: nothing can be sealed or
// generated safely without it.
void fill_random(std::span<std::uint8_t> out);

using ::tarnbeck::as_bytes;
using ::tarnbeck::constant_time_equal;
// Views bytes as text; no copy.
inline std::string_view as_text(std::span<const std::uint8_t> b) { return ::tarnbeck::as_chars(b); }
// Lower-case hexadecimal text of |data|.
inline std::string to_lower_hex(std::span<const std::uint8_t> data) {
  return ::tarnbeck::hex_encode(data);
}

// SHA-256 of |data|.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace tarnbeck::crypto
