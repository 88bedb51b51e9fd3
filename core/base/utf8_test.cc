/*
 * Runs one table of byte strings through validation, error text and lossy decoding, so the three
 * functions are held to the same verdict for each input. A second test cuts a four-byte character
 * short at each length.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck {
namespace {

// The views are built from C string literals, so a NUL byte inside a row would cut it short.
struct Utf8Case {
  std::string_view bytes;
  std::optional<std::string_view> error;  // none: valid
  std::string_view lossy;
};

// Boundaries of each sequence length, overlong forms, surrogates, values past U+10FFFF and
// sequences cut short, each with the strict error text and the lossy decoding.
const Utf8Case kCases[] = {
    {"", std::nullopt, ""},
    {"plain ascii", std::nullopt, "plain ascii"},
    {"\xC2\x80\xDF\xBF", std::nullopt, "\xC2\x80\xDF\xBF"},
    {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", std::nullopt, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
    {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"a\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
    {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xEF\xBF\xBD"},
    {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD"},
};

TEST(Utf8Test, ValidationErrorTextAndLossyDecodingAgree) {
  for (const Utf8Case& c : kCases) {
    // Names the failing row, with unprintable bytes escaped.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
    const std::optional<std::string> error = utf8_error(c.bytes);
    const std::optional<std::string> expected =
        c.error ? std::optional<std::string>(*c.error) : std::nullopt;
    EXPECT_EQ(error, expected);
    // The number of replacements follows the length of each bad sequence: E2 82 fails as one unit
    // and gives one U+FFFD, while ED A0 80 fails at ED alone and then at each leftover
    // continuation byte, giving three.
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8Test, EveryStrictPrefixOfAFourByteSequenceIsIncomplete) {
  const std::string_view full = "\xF0\x9F\x98\x80";
  ASSERT_TRUE(is_valid_utf8(full));
  // The reported index is where the character starts, not where the input ends, so it stays 0 for
  // 1, 2 and 3 bytes.
  for (std::size_t n = 1; n < full.size(); ++n) {
    EXPECT_FALSE(is_valid_utf8(full.substr(0, n))) << n;
    EXPECT_EQ(utf8_error(full.substr(0, n)), "incomplete utf-8 byte sequence from index 0") << n;
  }
}

}  // namespace
}  // namespace tarnbeck
