// OVERVIEW: RFC 3339 date-time text ("2024-05-01T12:30:00.250Z"), written and read strictly.
//
// Written forms are always UTC, with a chosen number of fraction digits and either "Z" or
// "+00:00". Read forms accept any offset ("Z", "z", "+hh:mm", "-hh:mm") and 1 to 9 fraction
// digits, and give the instant in UTC.
#pragma once

#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace tarnbeck {

enum class FractionDigits { kSeconds = 0, kMillis = 3, kMicros = 6, kNanos = 9 };
enum class UtcSuffix { kZ, kPlusZero };  // "Z" or "+00:00"

// "2024-05-01T12:30:00Z", "...:00.250Z", "...:00.250000+00:00". Fraction digits are truncated
// (towards the past), never rounded, so a formatted time never lies after the instant.
// REQUIRES: |t| lies in the years 0000 to 9999.
std::string format_rfc3339(WallTime t, FractionDigits digits = FractionDigits::kSeconds,
                           UtcSuffix suffix = UtcSuffix::kZ);

// Reads "YYYY-MM-DDThh:mm:ss[.f...](Z|+hh:mm|-hh:mm)"; "t" and "z" may be lower case. The date
// must exist (leap years checked). Refused: a missing offset, a space or other separator in
// place of "T", more than 9 fraction digits, a leap second (":60", not representable), fields
// out of range, and instants outside what WallTime holds (about the years 1678 to 2261).
// Errors: kInvalidInput "invalid RFC 3339 time '...': <reason>".
Result<WallTime> parse_rfc3339(std::string_view text);

}  // namespace tarnbeck
