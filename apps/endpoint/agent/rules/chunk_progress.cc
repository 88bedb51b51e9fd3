#include "apps/endpoint/agent/rules/chunk_progress.h"

namespace tarnbeck::agent {

std::uint64_t chunk_progress_bytes(std::uint64_t total_bytes, std::uint64_t total_chunks,
                                   std::uint64_t completed_chunks) {
  if (total_chunks == 0) return 0;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(total_bytes) * completed_chunks / total_chunks;
  return product > total_bytes ? total_bytes : static_cast<std::uint64_t>(product);
}

}  // namespace tarnbeck::agent
