/*
 * Converts between WallTime and RFC 3339 text. Formatting splits the instant into a calendar day
 * and a time of day, flooring so that times before 1970 work too. Parsing reads fixed character
 * positions, checks the date and field ranges, then walks the optional fraction and the offset
 * with a moving position. The nanosecond count is computed last, once the range in seconds is
 * known to fit.
 */
#include "core/base/rfc3339.h"

#include <fmt/format.h>

#include <limits>

namespace tarnbeck {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Error invalid(std::string_view text, std::string_view reason) {
  return Error(Errc::kInvalidInput, fmt::format("invalid RFC 3339 time '{}': {}", text, reason));
}

// Reads exactly |n| decimal digits at |pos|; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Lets callers probe past the end: for an offset cut to "+01" the minutes read gives -1 instead
  // of reading out of range.
  if (pos + n > s.size()) return -1;
  // An int is enough because the longest field is the 9-digit fraction, at most 999999999.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string format_rfc3339(WallTime t, FractionDigits digits_kind, UtcSuffix suffix) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // floor goes towards the past where duration_cast goes towards zero: -1 ns gives day -1 and a
  // time of day of 23:59:59.999999999.
  auto day = std::chrono::floor<days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  std::chrono::hh_mm_ss<nanoseconds> tod(ns - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  int n = static_cast<int>(digits_kind);
  if (n > 0) {
    long long frac = tod.subseconds().count();  // 0..999999999
    // Dropping 9 - n digits truncates: 250123456 with n = 3 becomes 250. The zero padding below
    // keeps leading zeros, so 5 ms prints as ".005".
    for (int i = n; i < 9; ++i) frac /= 10;
    out += fmt::format(".{:0{}}", frac, n);
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

Result<WallTime> parse_rfc3339(std::string_view s) {
  // Fixed part: "YYYY-MM-DDThh:mm:ss" is 19 characters.
  if (s.size() < 20) return invalid(s, "too short");
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The length check above guarantees at least 20 characters, so the separator reads here and
  // s[19] further down stay in range.
  if (year < 0 || s[4] != '-' || month < 0 || s[7] != '-' || day < 0) {
    return invalid(s, "malformed date");
  }
  if (s[10] != 'T' && s[10] != 't') return invalid(s, "expected 'T' between date and time");
  if (hour < 0 || s[13] != ':' || minute < 0 || s[16] != ':' || second < 0) {
    return invalid(s, "malformed time of day");
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return invalid(s, "no such date");
  if (hour > 23 || minute > 59) return invalid(s, "time of day out of range");
  // Tested before the general limit so that ":60" gets its own reason.
  if (second == 60) return invalid(s, "leap seconds are not supported");
  if (second > 59) return invalid(s, "time of day out of range");

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0) return invalid(s, "empty fraction");
    if (n > 9) return invalid(s, "more than 9 fraction digits");
    // Scales the digits to nanoseconds: ".25" reads as 25, and seven multiplications by ten give
    // 250000000.
    frac_ns = digits(s, start, n);
    for (std::size_t i = n; i < 9; ++i) frac_ns *= 10;
  }
  if (pos >= s.size()) return invalid(s, "missing offset");
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // The length test must precede the read of s[pos + 3], because the text may end right after
    // the hour digits.
    if (oh < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || om < 0) {
      return invalid(s, "malformed offset");
    }
    if (oh > 23 || om > 59) return invalid(s, "offset out of range");
    // "-05:00" becomes -300; subtracting it below moves 19:00 local time to 00:00 UTC on the next
    // day.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid(s, "missing offset");
  }
  if (pos != s.size()) return invalid(s, "trailing characters");

  // Local time minus offset gives UTC. Check the range in seconds before converting to the
  // nanosecond representation so nothing overflows.
  std::int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  std::int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  // One second is held back so that the fraction, always under a second, cannot push the sum past
  // the 64-bit limit.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return invalid(s, "out of range");
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(nanoseconds(secs * 1'000'000'000 + frac_ns)));
}

}  // namespace tarnbeck
