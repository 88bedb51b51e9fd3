#include "apps/endpoint/cli/commands/bwlimit.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

TEST(ParseBwlimit, RatesAndRefusals) {
  const std::pair<const char*, std::uint64_t> good[] = {{"5M", 5'000'000},
                                                        {"500k", 500'000},
                                                        {" 2G ", 2'000'000'000},
                                                        {"5 M", 5'000'000},
                                                        {"+7", 7},
                                                        {"1048576", 1'048'576},
                                                        {"18446744073709551615", UINT64_MAX}};
  for (auto [text, bytes] : good) EXPECT_EQ(parse_bwlimit(text).value(), bytes) << text;
  for (const char* text : {"0", "0K"}) {
    EXPECT_EQ(parse_bwlimit(text).error().message,
              std::string("--bwlimit must be greater than zero (got '") + text + "').");
  }
  for (const char* text : {"5MB", "-7", "+", "", "1.5M", "18446744073709551616"}) {
    EXPECT_EQ(parse_bwlimit(text).error().message,
              std::string("Invalid --bwlimit '") + text +
                  "'. Use a byte rate like 5M (5 MB/s), 500K, 2G, or a plain bytes-per-second "
                  "number.");
  }
  EXPECT_EQ(parse_bwlimit(" 18446744073709552K").error().message,
            "--bwlimit ' 18446744073709552K' is too large.");
}

}  // namespace
}  // namespace tarnbeck::cli
