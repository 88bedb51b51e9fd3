// OVERVIEW: progress bytes of a transfer from its chunk counts. Pure; thread-safe.
#pragma once

#include <cstdint>

namespace tarnbeck::agent {

// total_bytes * completed / total_chunks (128-bit intermediate, rounded down), at most
// total_bytes; 0 when total_chunks is 0.
std::uint64_t chunk_progress_bytes(std::uint64_t total_bytes, std::uint64_t total_chunks,
                                   std::uint64_t completed_chunks);

}  // namespace tarnbeck::agent
