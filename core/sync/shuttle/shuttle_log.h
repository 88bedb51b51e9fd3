// The log target of the shuttle sender and chunk index.
#pragma once

#include <string_view>

namespace tarnbeck::shuttle {

inline constexpr std::string_view kShuttleLogTarget = "tarnbeck::sync::shuttle";

}  // namespace tarnbeck::shuttle
