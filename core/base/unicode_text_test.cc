#include "core/base/unicode_text.h"

#include <gtest/gtest.h>

namespace tarnbeck {
namespace {

constexpr const char* kComposed = "caf\xC3\xA9";     // "café", U+00E9
constexpr const char* kDecomposed = "cafe\xCC\x81";  // "cafe" + U+0301

TEST(UnicodeText, NormalisesBothWays) {
  EXPECT_EQ(normalize_nfc(kDecomposed), kComposed);
  EXPECT_EQ(normalize_nfd(kComposed), kDecomposed);
  EXPECT_EQ(normalize_nfc(kComposed), kComposed);
  EXPECT_TRUE(is_nfc(kComposed));
  EXPECT_FALSE(is_nfc(kDecomposed));
  EXPECT_FALSE(is_nfc("\xFF"));
  // The canonical form only: the ligature "ﬁ" (a compatibility character) stays.
  EXPECT_EQ(normalize_nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");
  // Invalid bytes become U+FFFD.
  EXPECT_EQ(normalize_nfc("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(UnicodeText, LowerCasesWithTheFullMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Docs/Report.TXT", "docs/report.txt"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},          // ÄRGER -> ärger
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + U+0307
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος (final sigma)
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ -> σο
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnbeck
