// OVERVIEW: the shuttle's per-chunk compression rule: zstd at level 3 when the chunk is at
// least 4,096 bytes and shrinks to at most 95 % of its length; otherwise the chunk travels as
// it is. Only the bytes decide (no file-name rule). Pure and thread-safe; CPU-bound, so call it
// off the asynchronous threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnbeck::shuttle {

inline constexpr std::size_t kMinCompressedChunk = 4096;
inline constexpr int kShuttleZstdLevel = 3;

// One standard zstd frame of |bytes|, or none when compression does not pay or fails (a
// failure is logged at debug level "[Compress] chunk compression failed: <error>").
std::optional<std::vector<std::uint8_t>> compress_shuttle_chunk(
    std::span<const std::uint8_t> bytes);

}  // namespace tarnbeck::shuttle
