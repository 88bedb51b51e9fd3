#include "core/base/ascii.h"

#include <gtest/gtest.h>

namespace tarnbeck {
namespace {

// Only ASCII letters fold: Latin-1 bytes that a locale-aware tolower would map stay distinct.
TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTP", "http", true},
      {"http", "https", false},
      {"\xC4", "\xE4", false},
      {"a[", "A{", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_EQ(ascii_lower("MiXeD \xC4-09"), "mixed \xC4-09");
}

TEST(AsciiTest, HexDigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i));
    const char upper = static_cast<char>(digits[i] >= 'a' ? digits[i] - 'a' + 'A' : digits[i]);
    EXPECT_EQ(hex_digit_value(upper), static_cast<int>(i));
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

}  // namespace
}  // namespace tarnbeck
