#include "apps/endpoint/agent/web/query_params.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent::web {
namespace {

TEST(QueryParamsTest, DecodesLikeABrowserForm) {
  struct Case {
    std::string_view query;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"path=%2Fhome%2Fa+b", {{"path", "/home/a b"}}},
      {"path=", {{"path", ""}}},
      {"path", {{"path", ""}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"p=100%&q=%zz%4", {{"p", "100%"}, {"q", "%zz%4"}}},
      {"p=caf%C3%A9", {{"p", "caf\xc3\xa9"}}},
      {"p=a%3Db%26c", {{"p", "a=b&c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parse_query(c.query);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(QueryParamsTest, RefusesTextThatIsNotUtf8AndRepeatedNames) {
  for (std::string_view query : {"path=%FF", "%C3=x", "limit=1&limit=2"}) {
    auto got = parse_query(query);
    ASSERT_FALSE(got) << query;
    EXPECT_EQ(got.error().code, Errc::kInvalidInput);
  }
}

}  // namespace
}  // namespace tarnbeck::agent::web
