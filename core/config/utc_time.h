// OVERVIEW: the UTC date-times of the configuration files: RFC 3339 text in, "Z" (or "+00:00")
// text out with the shortest exact fraction. A thin layer over core/base/rfc3339.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace tarnbeck::config {

using UtcTime = WallTime;

UtcTime utc_now();

// Any RFC 3339 date-time with a UTC offset, converted to UTC; none when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z"; a fraction is written with the fewest of 3, 6 or 9 digits that hold
// the value exactly, none for whole seconds.
std::string format_rfc3339_utc(UtcTime t);
// The same with the offset written "+00:00" in place of "Z".
std::string format_rfc3339_utc_offset(UtcTime t);

}  // namespace tarnbeck::config
