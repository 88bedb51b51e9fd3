#include "apps/endpoint/agent/pipe/endpoint_uri.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(EndpointUriTest, ParsesBothForms) {
  struct Case {
    const char* text;
    EndpointUri want;
  };
  const Case cases[] = {
      {"office-pc:Documents/reports/q3.pdf", {"office-pc", "Documents", "reports/q3.pdf"}},
      {"office-pc:Documents", {"office-pc", "Documents", ""}},
      {"office-pc:", {"office-pc", "", ""}},
      {"endpoint://office-pc/Documents/a/b.txt", {"office-pc", "Documents", "a/b.txt"}},
      {"endpoint://office-pc", {"office-pc", "", ""}},
      // The prefix in capitals is no URI: the short form reads the word before the first colon.
      {"ENDPOINT://office-pc/Documents", {"ENDPOINT", "", "/office-pc/Documents"}},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint_uri(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EndpointUriTest, RefusesWithTheWholeText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"endpoint:///Documents/x", "Invalid URI: empty endpoint name"},
      {"C:\\Users\\me\\file.txt",
       "Invalid URI: endpoint name too short in 'C:\\Users\\me\\file.txt'"},
      {":Documents/x", "Invalid URI: endpoint name too short in ':Documents/x'"},
      {"office-pc/Documents", "Invalid URI: expected name:share/path, got 'office-pc/Documents'"},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint_uri(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace tarnbeck::agent
