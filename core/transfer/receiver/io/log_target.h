// The log target of the receiver (internal).
#pragma once

namespace tarnbeck::transfer::detail {

inline constexpr char kReceiverTarget[] = "tarnbeck_core::transfer::bulk::receiver";

}  // namespace tarnbeck::transfer::detail
