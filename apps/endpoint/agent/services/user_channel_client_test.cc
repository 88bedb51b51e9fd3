#include "apps/endpoint/agent/services/user_channel_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/redact.h"

namespace tarnbeck::agent::services {
namespace {

TEST(UserChannelUrl, SchemeTrailingSlashesAndTokenAsStored) {
  struct Row {
    const char* base;
    const char* token;
    const char* want;
  };
  const Row rows[] = {
      {"https://api.example.com", "ept_abc",
       "wss://api.example.com/api/user-channel?token=ept_abc"},
      {"http://127.0.0.1:8080///", "t", "ws://127.0.0.1:8080/api/user-channel?token=t"},
      // Every occurrence is replaced, also one inside the path.
      {"https://h/proxy/https://x", "t", "wss://h/proxy/wss://x/api/user-channel?token=t"},
      // Host, port and path of the base stay; the token is percent-encoded.
      {"https://h:8443/v1/", "a+b/c&d", "wss://h:8443/v1/api/user-channel?token=a%2Bb%2Fc%26d"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(build_user_channel_url(row.base, row.token), row.want) << row.base;
  }
}

TEST(UserChannelUrl, LoggedAddressNeverHoldsTheToken) {
  const std::string url = build_user_channel_url("https://api.example.com/", "ept_SECRET123");
  const std::string shown = redact_url_token(url);
  EXPECT_EQ(shown, "wss://api.example.com/api/user-channel?token=<redacted>");
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  const std::string odd = build_user_channel_url("https://api.example.com/", "ab&SECRET#x");
  EXPECT_EQ(redact_url_token(odd), "wss://api.example.com/api/user-channel?token=<redacted>");
}

TEST(UserChannelReconnect, DelaysDoubleToTheCap) {
  std::vector<std::uint32_t> waits;
  std::uint32_t delay = 1000;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(delay);
    delay = next_reconnect_delay_ms(delay);
  }
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                               60000}));
}

TEST(UserChannelMessageType, ShownOnlyForAStringTypeOfAnObject) {
  struct Row {
    const char* json;
    const char* want;
  };
  const Row rows[] = {
      {R"({"type":"support:collect-logs"})", "support:collect-logs"},
      {R"([{"type":"x"}])", "<unknown>"},
      {R"({"type":7})", "<unknown>"},
      {R"({"kind":"x"})", "<unknown>"},
      {R"("text")", "<unknown>"},
      {"null", "<unknown>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(user_channel_message_type(nlohmann::json::parse(row.json)), row.want) << row.json;
  }
}

}  // namespace
}  // namespace tarnbeck::agent::services
