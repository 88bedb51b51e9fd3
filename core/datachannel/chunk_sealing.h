// OVERVIEW: sealing a data-channel chunk for the wire, in the chunk's own buffer.
//
// The sealed payload is nonce (12) | ciphertext | tag (16). The reader's buffers keep 28 bytes of
// room past the chunk, so the chunk is sealed where it lies and no second chunk-sized buffer is
// held while it is written; a buffer without that room is sealed into a new one.
#pragma once

#include "core/base/result.h"
#include "core/crypto/sealing.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::datachannel {

// Replaces |buffer|'s bytes with their sealed form. On failure the buffer's bytes are wiped.
// Errors: "Encryption failed".
Result<void> seal_chunk(const crypto::SealingCipher& cipher, transfer::ChunkBuffer& buffer);

}  // namespace tarnbeck::datachannel
