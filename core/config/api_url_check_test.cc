#include "core/config/api_url_check.h"

#include <gtest/gtest.h>

namespace tarnbeck::config {
namespace {

TEST(ApiUrlCheckTest, PlainHttpOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.tarnbeck.com", true},
      {"HTTPS://api.example.test:8443/prefix", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7/api", true},
      {"http://localhost:9000/", true},
      {"HTTP://LOCALHOST", true},
      {"http://[::1]:8080", true},
      {"http://user@127.0.0.1:1", true},
      {"http://api.tarnbeck.com", false},
      {"Http://10.0.0.5:8080", false},
      {"http://192.168.1.2", false},
      {"http://127.0.0.1.evil.test/", false},  // a name that merely begins like loopback
      {"http://localhost.evil.test", false},
      {"http://127.0.0.1@evil.test/", false},  // user info is not the host
      {"http://evil.test/?next=http://127.0.0.1", false},
      {"http://[::2]:80", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.256", false},
      {"http://", false},
  };
  for (const Case& c : cases) {
    Result<void> r = check_api_url(c.url, "--api-url");
    EXPECT_EQ(r.has_value(), c.accepted) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::kInvalidInput);
      EXPECT_NE(r.error().message.find("--api-url"), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find("https://"), std::string::npos);
    }
  }
}

TEST(ApiUrlCheckTest, OnlyAbsoluteHttpUrlsAreTaken) {
  const char* const refused[] = {
      "",
      "api.example.test",
      "127.0.0.1:8080",
      "/api",
      "ftp://api.example.test",
      "file:///etc/passwd",
      "ws://127.0.0.1:1",
      "https://",
      "https:///path",
      "https://user:pw@/x",
      "https://api.example.test:/x",
      "https://api.example.test:80a",
      "https://api.example.test:123456",
      "https://[::1:8080",
      "https://api.example .test",
      "https://api.example.test/\n",
      " https://api.example.test",
  };
  for (const char* url : refused) {
    Result<void> r = check_api_url(url, "TARNBECK_API_URL");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, Errc::kInvalidInput);
    EXPECT_NE(r.error().message.find("TARNBECK_API_URL does not give an absolute http:// or "
                                     "https:// URL"),
              std::string::npos)
        << r.error().message;
  }
  EXPECT_TRUE(check_api_url("https://[2001:db8::1]:8443/v1", "TARNBECK_API_URL"));
  EXPECT_TRUE(check_api_url("https://api.example.test:443", "TARNBECK_API_URL"));
  EXPECT_TRUE(check_api_url("https://a@api.example.test/x?y=1#z", "TARNBECK_API_URL"));
}

TEST(ApiUrlCheckTest, TheRefusalNamesTheSettingAndHostButNotTheCredentials) {
  Result<void> r =
      check_api_url("http://agent:s3cret@Cloud.Example.test:80/x", "api_url in /srv/config.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("api_url in /srv/config.toml"), std::string::npos);
  EXPECT_NE(r.error().message.find("\"cloud.example.test\""), std::string::npos);
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::config
