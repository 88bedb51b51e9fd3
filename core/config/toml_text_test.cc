#include "core/config/toml_text.h"

#include <gtest/gtest.h>

#include "core/config/toml_support.h"

namespace tarnbeck::config {
namespace {

// What a reader of config.toml gets back for |value| written as `k = <toml_quote(value)>`, and
// for the key itself written with toml_key.
void expect_reads_back(const std::string& value) {
  const std::string text = toml_key(value) + " = " + toml_quote(value) + "\n";
  auto table = tomlx::parse(text);
  ASSERT_TRUE(table) << text << table.error().to_string();
  ASSERT_EQ(table->size(), 1u) << text;
  EXPECT_EQ(table->begin()->first.str(), value) << text;
  auto read = table->begin()->second.value<std::string>();
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(*read, value) << text;
}

TEST(TomlTextTest, QuotedStringsAreValidTomlThatReadsBack) {
  // Every ASCII byte alone and inside text (TOML allows neither a raw control character nor a
  // raw DEL in a basic string), and non-ASCII text unchanged.
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    expect_reads_back(one);
    expect_reads_back("a" + one + "b");
  }
  expect_reads_back("C:\\Users\\d\u00e9j\u00e0 vu \"docs\" \xF0\x9F\x98\x80");
  expect_reads_back("");

  EXPECT_EQ(toml_quote("q\"b\\\x01\x7f\t/\xC3\xA9"), "\"q\\\"b\\\\\\u0001\\u007f\\t/\xC3\xA9\"");
  EXPECT_EQ(toml_key("web_port-2"), "web_port-2");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
}

}  // namespace
}  // namespace tarnbeck::config
