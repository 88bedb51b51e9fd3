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
      // Bytes that are not UTF-8 read as U+FFFD, in names as in values.
      {"path=%FF", {{"path", "\xEF\xBF\xBD"}}},
      {"p=caf%E9+x", {{"p", "caf\xEF\xBF\xBD x"}}},
      {"p=%C3", {{"p", "\xEF\xBF\xBD"}}},
      {"%FF=1&a=2", {{"a", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parse_query(c.query, {"path", "a", "b", "p", "q"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Only the names a request reads count: any other name, repeated or not, and whatever its value,
// is passed over (a page's cache-busting "_=..." among them).
TEST(QueryParamsTest, NamesTheRequestDoesNotReadArePassedOver) {
  auto got = parse_query("_=1&path=%2Fsrv&_=2&x=%FF&%C3=y", {"path"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"path", "/srv"}}));
}

TEST(QueryParamsTest, RefusesRepeatedNames) {
  for (std::string_view query : {"limit=1&limit=2", "path=%FF&path=%FE"}) {
    auto got = parse_query(query, {"path", "limit"});
    ASSERT_FALSE(got) << query;
    EXPECT_EQ(got.error().code, Errc::kInvalidInput);
  }
}

}  // namespace
}  // namespace tarnbeck::agent::web
