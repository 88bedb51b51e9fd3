#include "core/sharelink/part_uploader.h"

#include <gtest/gtest.h>

namespace tarnbeck::sharelink {
namespace {

TEST(PartUploaderTest, EtagRows) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, ""},       {"abc", "abc"},   {"\"abc\"", "abc"}, {"\"\"abc\"\"\"", "abc"},
      {"W/\"abc\"", "W/\"abc"}, {"a\tb", "a\tb"}, {"ab\x80", ""},     {"a\nb", ""},
  };
  for (const auto& [header, want] : rows) {
    EXPECT_EQ(clean_etag(header ? &*header : nullptr), want) << header.value_or("<none>");
  }
}

TEST(PartUploaderTest, NumberedUrlsAndCompletedPartsJson) {
  auto numbered = number_part_urls({"u1", "u2", "u3"});
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[0], (std::pair<std::uint32_t, std::string>{1, "u1"}));
  EXPECT_EQ(numbered[2], (std::pair<std::uint32_t, std::string>{3, "u3"}));
  EXPECT_EQ(uploaded_parts_json({}), "[]");
  EXPECT_EQ(uploaded_parts_json({{1, "a"}, {2, "b\"c"}}),
            R"([{"partNumber":1,"etag":"a"},{"partNumber":2,"etag":"b\"c"}])");
}

}  // namespace
}  // namespace tarnbeck::sharelink
