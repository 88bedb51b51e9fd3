#include "core/config/utc_time.h"

#include "core/base/rfc3339.h"

namespace tarnbeck::config {
using namespace std::chrono;

UtcTime utc_now() { return real_clock().wall_now(); }

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  auto t = tarnbeck::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

namespace {

FractionDigits fewest_digits(UtcTime t) {
  auto ns = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  return ns == 0             ? FractionDigits::kSeconds
         : ns % 1000000 == 0 ? FractionDigits::kMillis
         : ns % 1000 == 0    ? FractionDigits::kMicros
                             : FractionDigits::kNanos;
}

}  // namespace

std::string format_rfc3339_utc(UtcTime t) {
  return format_rfc3339(t, fewest_digits(t), UtcSuffix::kZ);
}

std::string format_rfc3339_utc_offset(UtcTime t) {
  return format_rfc3339(t, fewest_digits(t), UtcSuffix::kPlusZero);
}

}  // namespace tarnbeck::config
