#include "core/objectstore/receive_context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/cloud/api_client.h"
#include "core/tasks/peer_wait.h"

namespace tarnbeck::objectstore {
namespace {

// The receiver looks for a sealed transfer exactly when the sender seals one: a value that
// only differs in letter case from an "off" word leaves both sides sealing.
TEST(ReceiverSealingSwitch, AgreesWithTheSender) {
  const std::map<std::string, bool> cases = {
      {"0", false},    {"no", false}, {"off", false}, {"false", false}, {"FALSE", false},
      {"False", true}, {"NO", true},  {"Off", true},  {"1", true},      {"", true}};
  for (const auto& [value, on] : cases) {
    config::EnvLookup env = [v = value](std::string_view) -> std::optional<std::string> {
      return v;
    };
    EXPECT_EQ(r2_streaming_e2e_enabled(env), on) << value;
    EXPECT_EQ(r2_streaming_e2e_enabled(env), tasks::r2_sender_sealing_enabled(env)) << value;
  }
  config::EnvLookup unset = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_TRUE(r2_streaming_e2e_enabled(unset));
}

// The download client: a request without a time limit of its own (a manifest GET) ends after
// 120 s, a connect after 10 s; idle connections are kept 90 s, at most 64 of them.
TEST(ReceiveContextTest, DownloadClientSettings) {
  auto ctx =
      new_r2_receive_context(cloud::new_api_client("http://127.0.0.1:9"), std::nullopt, false);
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_NE(ctx->http, nullptr);
  const cloud::HttpClientOptions& o = ctx->http->options();
  EXPECT_EQ(o.request_timeout, std::chrono::seconds(120));
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(90));
  EXPECT_EQ(o.max_idle_connections, 64);
  EXPECT_TRUE(o.http1_only);
  EXPECT_TRUE(o.tcp_nodelay);
}

}  // namespace
}  // namespace tarnbeck::objectstore
