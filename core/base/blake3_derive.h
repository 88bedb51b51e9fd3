// BLAKE3 in its key-derivation mode (beside the plain hashing of blake3_hasher.h).
#pragma once

#include <cstdint>
#include <span>

#include "core/base/blake3_hasher.h"

namespace tarnbeck {

// 32 bytes derived from |material| under a fixed |context| text that names their purpose.
Blake3Digest blake3_derive_key(const char* context, std::span<const std::uint8_t> material);

}  // namespace tarnbeck
