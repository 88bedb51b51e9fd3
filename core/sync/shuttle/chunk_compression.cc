/*
 * Compresses in one call into a worst-case buffer, then keeps the result only if it saves enough.
 */
#include "core/sync/shuttle/chunk_compression.h"

#include <zstd.h>

#include "core/base/log.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {

std::optional<std::vector<std::uint8_t>> compress_shuttle_chunk(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinCompressedChunk) return std::nullopt;
  // Sized for the worst case, so incompressible input still fits.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n =
      ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), kShuttleZstdLevel);
  if (ZSTD_isError(n)) {
    EP_LOG_DEBUG(kShuttleLogTarget, "[Compress] chunk compression failed: {}",
                 ZSTD_getErrorName(n));
    return std::nullopt;
  }
  const double ratio = static_cast<double>(n) / static_cast<double>(bytes.size());
  // For 4,096 bytes, 3,891 compressed bytes are kept (0.94995) and 3,892 are dropped (0.9502).
  if (ratio > 0.95) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace tarnbeck::shuttle
