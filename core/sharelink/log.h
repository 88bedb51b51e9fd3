// The log target of the share-link tasks.
#pragma once

namespace tarnbeck::sharelink {

inline constexpr char kLogTarget[] = "tarnbeck_core::sharelink";

}  // namespace tarnbeck::sharelink
