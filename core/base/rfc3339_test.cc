/*
 * Checks formatting and parsing of RFC 3339 text against instants built from calendar values, so
 * the expectations do not depend on the parser being tested. A round trip then joins both
 * directions, and tables of accepted and refused texts cover the parser's branches. The last tests
 * cover Unix milliseconds and how a manual clock keeps wall time apart from steady time.
 */
#include "core/base/rfc3339.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "testing/manual_clock.h"

namespace tarnbeck {
namespace {

using namespace std::chrono;

// Adds in nanoseconds and casts last, so the helper does not depend on which tick WallTime uses.
WallTime at(sys_days day, nanoseconds since_midnight) {
  return WallTime(duration_cast<WallTime::duration>(day.time_since_epoch() + since_midnight));
}

TEST(Rfc3339Test, FormatsEachPrecision) {
  WallTime t =
      at(2024y / May / 1d, hours(12) + minutes(30) + seconds(5) + nanoseconds(250'123'456));
  EXPECT_EQ(format_rfc3339(t), "2024-05-01T12:30:05Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kMillis), "2024-05-01T12:30:05.250Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kMicros), "2024-05-01T12:30:05.250123Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kNanos), "2024-05-01T12:30:05.250123456Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kMillis, UtcSuffix::kPlusZero),
            "2024-05-01T12:30:05.250+00:00");
  // Before 1970 the fraction still counts forward from the whole second.
  WallTime early = WallTime(nanoseconds(-1));
  // One nanosecond before the epoch belongs to the last second of 1969, so the date must step back
  // a day and the fraction must stay positive.
  EXPECT_EQ(format_rfc3339(early, FractionDigits::kNanos), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(early, FractionDigits::kMillis), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339Test, RoundTripsEveryPrecision) {
  WallTime t =
      at(2000y / February / 29d, hours(23) + minutes(59) + seconds(59) + nanoseconds(987'654'321));
  for (auto d : {FractionDigits::kSeconds, FractionDigits::kMillis, FractionDigits::kMicros,
                 FractionDigits::kNanos}) {
    for (auto suffix : {UtcSuffix::kZ, UtcSuffix::kPlusZero}) {
      std::string text = format_rfc3339(t, d, suffix);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message;
      // Compares texts, not instants, because the coarser precisions lose digits: .987654321
      // written with kMillis is .987, which must come back as .987.
      EXPECT_EQ(format_rfc3339(*back, d, suffix), text);
    }
  }
  // Nine digits carry the whole fraction, so here the instants themselves must match.
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(t, FractionDigits::kNanos)), t);
}

TEST(Rfc3339Test, ParsesOffsetsAndFractions) {
  WallTime expected = at(2024y / January / 1d, hours(0) + minutes(0));
  // Each text names midnight UTC on 1 January 2024: 02:30 less an offset of +02:30 is 00:00, and
  // 19:00 the day before less -05:00 is also 00:00.
  const std::string_view same_instant[] = {
      "2024-01-01T00:00:00Z",        "2024-01-01t00:00:00z",          "2024-01-01T00:00:00.000Z",
      "2024-01-01T02:30:00+02:30",   "2023-12-31T19:00:00-05:00",     "2024-01-01T00:00:00-00:00",
      "2024-01-01T00:00:00.0+00:00", "2024-01-01T00:00:00.000000000Z"};
  for (auto text : same_instant) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << text;
  }
  // Fraction digits count from the left, so ".5" means 500000000 ns, not 5.
  EXPECT_EQ(*parse_rfc3339("2024-01-01T00:00:00.5Z"), expected + milliseconds(500));
  EXPECT_EQ(*parse_rfc3339("2024-01-01T00:00:00.000001Z"), expected + microseconds(1));
  EXPECT_EQ(to_unix_millis(*parse_rfc3339("1970-01-01T00:00:01.234Z")), 1234);
}

TEST(Rfc3339Test, RefusesMalformedText) {
  // Entries shorter than 20 characters stop at the length check, among them the one-digit month.
  // The rest get further: "+2024" fails as a year because the sign is not a digit, and the year
  // 9999 is a valid date that fails only the final range check.
  const std::string_view bad[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",   // no offset
      "2024-01-01 00:00:00Z",  // space separator
      "2024-01-01T00:00Z",     // no seconds
      "2024-1-01T00:00:00Z",
      "2024-01-01T00:00:00.Z",  // empty fraction
      "2024-01-01T00:00:00.1234567890Z",
      "2024-02-30T00:00:00Z",  // no such date
      "2023-02-29T00:00:00Z",  // not a leap year
      "2024-13-01T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-12-31T23:59:60Z",  // leap second
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00ZZ",
      "2024-01-01T00:00:00Z ",
      "+2024-01-01T00:00:00Z",
      "9999-01-01T00:00:00Z",  // beyond what the clock holds
  };
  for (auto text : bad) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r) << "accepted '" << text << "'";
    // Calling error() on a successful Result makes std::get throw, so the guard lets the loop go
    // on to the next text after an unexpected success.
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::kInvalidInput);
    }
  }
}

TEST(ClockTest, UnixMillisFloorTowardsThePast) {
  EXPECT_EQ(to_unix_millis(WallTime(nanoseconds(1'999'999))), 1);
  // Millisecond -1 spans -1000000 ns to -1 ns; rounding towards zero would give 0.
  EXPECT_EQ(to_unix_millis(WallTime(nanoseconds(-1))), -1);
  EXPECT_EQ(to_unix_millis(from_unix_millis(1'700'000'000'123)), 1'700'000'000'123);
  // The bound lies in September 2020, high enough to catch a count in seconds returned as
  // milliseconds.
  EXPECT_GT(unix_millis_now(), 1'600'000'000'000);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  testkit::ManualClock clock(from_unix_millis(1000));
  // Reads go through the Clock reference and changes through ManualClock, as for code that is
  // handed only a Clock.
  Clock& c = clock;
  SteadyTime s0 = c.steady_now();
  EXPECT_EQ(unix_millis_now(c), 1000);
  clock.advance(milliseconds(250));
  EXPECT_EQ(c.steady_now() - s0, milliseconds(250));
  EXPECT_EQ(unix_millis_now(c), 1250);
  clock.set_wall(from_unix_millis(5));  // a wall-clock step back leaves steady time alone
  EXPECT_EQ(unix_millis_now(c), 5);
  EXPECT_EQ(c.steady_now() - s0, milliseconds(250));
}

}  // namespace
}  // namespace tarnbeck
