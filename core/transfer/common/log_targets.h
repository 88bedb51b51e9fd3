// The log targets of the sender (internal).
#pragma once

namespace tarnbeck::transfer::detail {

inline constexpr char kBulkTarget[] = "tarnbeck_core::transfer::bulk";
inline constexpr char kProgressTarget[] = "tarnbeck_core::transfer::progress_throttle";

}  // namespace tarnbeck::transfer::detail
