#include "core/datachannel/chunk_sealing.h"

#include <cstring>
#include <utility>

namespace tarnbeck::datachannel {

Result<void> seal_chunk(const crypto::SealingCipher& cipher, transfer::ChunkBuffer& buffer) {
  const std::size_t n = buffer.size();
  if (buffer.capacity() - n < crypto::kSealOverhead) {
    transfer::ChunkBuffer roomy(n);
    if (n > 0) std::memcpy(roomy.room().data(), buffer.data(), n);
    roomy.resize(n);
    buffer = std::move(roomy);
  }
  auto sealed =
      crypto::seal_in_place(cipher, std::span<std::uint8_t>(buffer.data(), buffer.capacity()), n);
  if (!sealed) {
    buffer.resize(0);
    return std::move(sealed).error();
  }
  buffer.resize(*sealed);
  return ok();
}

}  // namespace tarnbeck::datachannel
