// The build's version and build id, fixed when the build is configured.
#pragma once

#include <string_view>

namespace tarnbeck {

// "0.1.0"
std::string_view version();
// Twelve lower-case hex digits naming the source revision ("000000000000" outside a checkout).
std::string_view build_id();

}  // namespace tarnbeck
