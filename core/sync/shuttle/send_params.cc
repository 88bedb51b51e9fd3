/*
 * Converts a bandwidth limit from megabits to bytes.
 */
#include "core/sync/shuttle/send_params.h"

#include <limits>

namespace tarnbeck::shuttle {

std::optional<std::uint64_t> mbps_to_bytes_per_sec(std::optional<std::uint64_t> mbps) {
  constexpr std::uint64_t kBytesPerMegabit = 125'000;
  if (!mbps || *mbps == 0) return std::nullopt;
  // Tested by division, since the product could wrap before being compared; larger limits
  // saturate.
  if (*mbps > std::numeric_limits<std::uint64_t>::max() / kBytesPerMegabit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *mbps * kBytesPerMegabit;
}

}  // namespace tarnbeck::shuttle
