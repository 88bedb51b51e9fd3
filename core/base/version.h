// The build's version, build id and source commit, fixed when the build is configured.
#pragma once

#include <string_view>

namespace tarnbeck {

// The release version, three numbers: "0.1.0".
std::string_view version();
// The agent version the programs report about themselves (the cloud API's User-Agent, the
// heartbeat): the release version and the build stamp (UTC year, month, day, hour and minute of
// the configure run) as a fourth number, such as "0.1.0.202612170958".
std::string_view agent_version();
// Twelve lower-case hex digits naming the source revision ("000000000000" outside a checkout).
std::string_view build_id();
// The whole source commit, forty lower-case hex digits (all zeros outside a checkout).
std::string_view source_commit();
// The time of that commit, UTC, as RFC 3339 text ending in Z ("" outside a checkout).
std::string_view source_commit_date();

}  // namespace tarnbeck
