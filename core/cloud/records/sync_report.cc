#include "core/cloud/records/sync_report.h"

#include <chrono>

#include "core/base/rfc3339.h"

namespace tarnbeck::cloud {
namespace {

FractionDigits digits_for(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  const auto frac = ns < 0 ? ns + 1'000'000'000 : ns;
  if (frac == 0) return FractionDigits::kSeconds;
  if (frac % 1'000'000 == 0) return FractionDigits::kMillis;
  if (frac % 1'000 == 0) return FractionDigits::kMicros;
  return FractionDigits::kNanos;
}

}  // namespace

std::string sync_report_time_text(WallTime t) {
  return format_rfc3339(t, digits_for(t), UtcSuffix::kPlusZero);
}

std::string live_view_time_text(WallTime t) {
  return format_rfc3339(t, digits_for(t), UtcSuffix::kZ);
}

}  // namespace tarnbeck::cloud
