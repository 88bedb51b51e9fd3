// Registration against the cloud stand-in: what it stores, and that it stores only that.
#include "apps/endpoint/agent/registration.h"

#include <gtest/gtest.h>

#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::agent {
namespace {

using cloud::testing::run_sync;

class RegistrationTest : public cloud::testing::StandInTest {
 protected:
  testkit::TempDir dir_;
};

// The caller read the file before the cloud call; another process edits it while the call is
// on the wire. The answer's fields land in the file as it is now, beside the other edits.
TEST_F(RegistrationTest, EditsMadeDuringTheCallSurvive) {
  const auto path = dir_.path() / "config.toml";
  config::EndpointConfig cfg = config::default_endpoint_config();
  cfg.endpoint_token = "ept-test";
  cfg.web_port = 9090;
  ASSERT_TRUE(config::save_config(path, cfg));
  auto working = config::load_config(path);
  ASSERT_TRUE(working);

  ASSERT_TRUE(config::update_config(path, [](config::EndpointConfig& c) {
    c.web_port = 9123;
    c.epk_pinned_fingerprint = "fp-set-by-another-process";
  }));

  const cloud::ApiClient client =
      cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept-test");
  std::optional<std::string> name = "box";
  auto id = run_sync(register_endpoint(std::move(name), client, *working, path));
  ASSERT_TRUE(id) << id.error().to_string();

  auto after = config::load_config(path);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->endpoint_id, *id);
  EXPECT_EQ(after->endpoint_name, "box");
  EXPECT_EQ(after->endpoint_token, working->endpoint_token);
  EXPECT_EQ(after->web_port, 9123);
  EXPECT_EQ(after->epk_pinned_fingerprint, "fp-set-by-another-process");
  // The keys the cloud now knows are the ones on disk.
  auto stored = crypto::load_endpoint_keys(*after);
  auto sent = crypto::load_endpoint_keys(*working);
  ASSERT_TRUE(stored && sent);
  EXPECT_EQ(crypto::ed25519_public_key_text(*stored), crypto::ed25519_public_key_text(*sent));
}

}  // namespace
}  // namespace tarnbeck::agent
