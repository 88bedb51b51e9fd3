/*
 * Runs a table of names through check_portable_file_name and compares the text of each error, so
 * that the rules, their order and the wording are all checked together.
 */
#include "core/transfer/common/portable_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::transfer {
namespace {

// Several names break two rules to pin the order: 255 letters plus "/" is TooLong rather than
// PathSeparator, and "a:b." reports the colon before the trailing dot.
TEST(PortableName, FirstFailingRuleDecides) {
  struct Case {
    // A std::string, so that the name with an embedded NUL keeps all three of its bytes.
    std::string name;
    bool windows;
    const char* expected;  // nullptr: accepted
  };
  std::string three_byte_chars;
  // 100 characters make 300 bytes, which shows that the limit counts bytes.
  for (int i = 0; i < 100; ++i) three_byte_chars += "\xE2\x82\xAC";  // U+20AC, 3 bytes each
  const Case cases[] = {
      {"", true, "Empty"},
      {"", false, "Empty"},
      {std::string(255, 'x'), true, nullptr},
      {std::string(255, 'x') + "/", true, "TooLong { len: 256 }"},
      {three_byte_chars, false, "TooLong { len: 300 }"},
      {"a/b", false, "PathSeparator"},
      {"a\\b", false, "PathSeparator"},
      {std::string("a\0b", 3), true, "PathSeparator"},
      {"a/b", true, "PathSeparator"},
      {"nul.txt", true, "ReservedDeviceName(\"NUL\")"},
      {"con", true, "ReservedDeviceName(\"CON\")"},
      {"Con.txt", true, "ReservedDeviceName(\"CON\")"},
      {"aux.tar.gz", true, "ReservedDeviceName(\"AUX\")"},
      {"lpt9", true, "ReservedDeviceName(\"LPT9\")"},
      {"CONSOLE", true, nullptr},
      {"COM10", true, nullptr},
      {"LPT0.txt", true, nullptr},
      {"CON:", true, "ForbiddenChar(':')"},
      {"a:b.", true, "ForbiddenChar(':')"},
      {"tab\there", true, "ForbiddenChar('\\t')"},
      {"x\x01y", true, "ForbiddenChar('\\u{1}')"},
      {"what?", true, "ForbiddenChar('?')"},
      {"report.", true, "TrailingDotOrSpace"},
      {"report ", true, "TrailingDotOrSpace"},
      {"CON", false, nullptr},
      {"a:b", false, nullptr},
      {"report.", false, nullptr},
      {"caf\xC3\xA9.txt", true, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<PortableNameError> got = check_portable_file_name(c.name, c.windows);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and |got| then holds an
      // error.
      EXPECT_FALSE(got) << c.name << " -> " << got->to_string();
    } else {
      // ASSERT leaves the test here, before the next line would read an empty optional.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->to_string(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
