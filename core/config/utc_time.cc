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

std::string format_rfc3339_utc(UtcTime t) {
  auto ns = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  FractionDigits digits = ns == 0             ? FractionDigits::kSeconds
                          : ns % 1000000 == 0 ? FractionDigits::kMillis
                          : ns % 1000 == 0    ? FractionDigits::kMicros
                                              : FractionDigits::kNanos;
  return format_rfc3339(t, digits, UtcSuffix::kZ);
}

}  // namespace tarnbeck::config
