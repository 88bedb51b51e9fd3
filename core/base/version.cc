/*
 * Exposes build-time macros as string views; adjacent literals are joined by the compiler, so
 * nothing is allocated.
 */
#include "core/base/version.h"

#include "core/base/build_info.h"

namespace tarnbeck {

std::string_view version() { return TARNBECK_VERSION; }
std::string_view agent_version() { return TARNBECK_VERSION "." TARNBECK_BUILD_STAMP; }
std::string_view build_id() { return TARNBECK_BUILD_ID; }
std::string_view source_commit() { return TARNBECK_COMMIT; }

}  // namespace tarnbeck
