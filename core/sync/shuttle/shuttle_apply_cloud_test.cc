#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/codec/codec.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/strict_base64.h"
#include "core/sync/shuttle/shuttle_apply.h"
#include "core/sync/shuttle/shuttle_test_support.h"
#include "core/tasks/sync_auth_scope.h"
#include "core/tasks/test_support.h"
#include "testing/run_sync.h"

namespace tarnbeck::shuttle {
namespace {

using nlohmann::json;

class ShuttleApplyCloudTest : public testing::ShuttleStandInTest {
 protected:
  // A shuttle pair from e-src to this endpoint, signed by the organisation over the pair's own
  // identities as the cloud lists them.
  cloud::SyncPairDetail signed_pair(std::optional<std::string> target_peer,
                                    std::optional<std::string> target_key) {
    cloud::SyncPairDetail p;
    p.id = "p7";
    p.direction = "push";
    p.source_share_id = "ss";
    p.target_share_id = "ts";
    p.source_endpoint_id = "e-src";
    p.target_endpoint_id = "e-me";
    p.source_peer_id = "peer-src";
    p.source_x25519_public_key = "key-src";
    p.target_peer_id = std::move(target_peer);
    p.target_x25519_public_key = std::move(target_key);
    p.sync_method = "shuttle";
    p.status = "active";
    p.epk_task_revision = 3;
    const auto text_or_null = [](const std::optional<std::string>& v) {
      return v ? json(*v) : json(nullptr);
    };
    crypto::EpkTaskView view;
    view.org_id = "org-1";
    view.kind = "sync";
    view.task_id = "p7";
    view.revision = 3;
    view.scope = tasks::sync_scope_object(
        {"e-src", "peer-src", "key-src", "ss"},
        {"e-me", text_or_null(p.target_peer_id), text_or_null(p.target_x25519_public_key), "ts"},
        p.direction, p.sync_delete, p.schedule_secs, p.max_bandwidth_mbps, p.sync_method);
    p.epk_task_auth = org_.authorise(view);
    return p;
  }

  // Applies a manifest of |pair| through a gate of its own (with its own revision store) that
  // has the organisation key pinned.
  std::string apply(const cloud::SyncPairDetail& pair) {
    const auto gate_dir = dir_ / ("gate-" + std::to_string(++gates_));
    std::filesystem::create_directories(gate_dir);
    auto gate = std::make_shared<tasks::EpkGateState>(gate_dir / "config.toml");
    tasks::testing::run_sync(gate->update_epk_verifier(org_.public_b64()));
    tasks::testing::run_sync(gate->set_epk_org_id("org-1"));
    EXPECT_TRUE(cloud().script(
        "GET", "/api/sync/pairs/p7",
        json::array({{{"status", 200},
                      {"json", {{"success", true}, {"data", codec::to_json_value(pair)}}}}})));
    ShuttleApplyInputs in;
    in.api = std::shared_ptr<const cloud::ApiClient>(api_.get(), [](const cloud::ApiClient*) {});
    in.endpoint_id = "e-me";
    in.peer_id = "peer-me";
    in.x25519_b64 = "key-me";
    in.find_share = [](std::string_view) { return std::optional<HeldShare>(); };
    in.index = index_;
    in.gate = gate;
    in.manifest = {"p7", "e-src", 5, "sync/pairs/p7/manifests/endpoint-e-src/v5.json", {}};
    auto done = testkit::run_sync(apply_shuttle_signal(std::move(in)));
    return done ? std::string("applied") : done.error().to_string();
  }

  tasks::testing::OrgKey org_{7};
  int gates_ = 0;
};

// Under key pinning a pair is received only when the signed pair names this very endpoint as
// its target: a grant the organisation signed for another machine's keys, or one that leaves
// the target's identities out, is refused before anything else of the pair is used.
TEST_F(ShuttleApplyCloudTest, SignedPairMustNameThisEndpointAsItsTarget) {
  constexpr std::string_view kNoShareYet =
      "shuttle apply skipped: target share ts not in heartbeat snapshot yet";
  const struct {
    const char* name;
    std::optional<std::string> target_peer, target_key;
    std::string_view expected;
  } cases[] = {
      {"this endpoint", "peer-me", "key-me", kNoShareYet},
      {"another machine's peer id", "peer-other", "key-me",
       "EPK_TASK_AUTH_INVALID: sync target identity does not match this endpoint"},
      {"another machine's key", "peer-me", "key-other",
       "EPK_TASK_AUTH_INVALID: sync target identity does not match this endpoint"},
      {"no target peer id", std::nullopt, "key-me",
       "EPK_TASK_AUTH_INVALID: sync target PeerId is unavailable"},
      {"no target key", "peer-me", std::nullopt,
       "EPK_TASK_AUTH_INVALID: sync target X25519 identity is unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(signed_pair(c.target_peer, c.target_key)), c.expected) << c.name;
  }
}

// The applier hands its tasks the agent's object-store client; when it has none (the client
// could not be made at start), the task makes its own before the receiver runs instead of the
// receiver using a client that is not there. Here the manifest is missing from the store, so
// the receive ends with the store's 404 through that client.
TEST_F(ShuttleApplyCloudTest, ATaskWithoutTheAgentsObjectClientMakesItsOwn) {
  crypto::Key32 source_secret{};
  source_secret.fill(0x21);
  const crypto::Key32 source_public = crypto::x25519_public_key(source_secret);
  cloud::SyncPairDetail pair;
  pair.id = "p7";
  pair.direction = "push";
  pair.source_share_id = "ss";
  pair.target_share_id = "ts";
  pair.source_endpoint_id = "e-src";
  pair.target_endpoint_id = "e-me";
  pair.source_x25519_public_key = crypto::encode_base64(source_public);
  pair.sync_method = "shuttle";
  pair.status = "active";
  ASSERT_TRUE(cloud().script(
      "GET", "/api/sync/pairs/p7",
      json::array({{{"status", 200},
                    {"json", {{"success", true}, {"data", codec::to_json_value(pair)}}}}})));
  const auto dest = dir_ / "dest";
  std::filesystem::create_directories(dest);
  ShuttleApplyInputs in;
  in.api = std::shared_ptr<const cloud::ApiClient>(api_.get(), [](const cloud::ApiClient*) {});
  in.endpoint_id = "e-me";
  in.x25519_secret.fill(0x42);
  in.find_share = [dest](std::string_view id) {
    return id == "ts" ? std::optional<HeldShare>(HeldShare{dest.string(), "Inbox"})
                      : std::optional<HeldShare>();
  };
  in.index = index_;
  in.pool = std::make_shared<BlockingPool>(2, 16);
  in.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
  in.manifest = {"p7", "e-src", 5, "sync/pairs/p7/manifests/endpoint-e-src/v5.json", {}};
  ASSERT_EQ(in.object_http, nullptr);
  auto done = testkit::run_sync(apply_shuttle_signal(std::move(in)));
  ASSERT_FALSE(done);
  EXPECT_EQ(
      done.error().to_string(),
      "manifest GET failed for sync/pairs/p7/manifests/endpoint-e-src/v5.json: 404 Not Found");
}

// A pair the cloud refuses to hand out ends the task with the cloud's reason; a successful
// answer without a pair is an empty response.
TEST_F(ShuttleApplyCloudTest, ARefusedPairLookupCarriesTheCloudsReason) {
  const auto apply_with = [&](json answer) {
    EXPECT_TRUE(cloud().script("GET", "/api/sync/pairs/p7", json::array({std::move(answer)})));
    ShuttleApplyInputs in;
    in.api = std::shared_ptr<const cloud::ApiClient>(api_.get(), [](const cloud::ApiClient*) {});
    in.endpoint_id = "e-me";
    in.index = index_;
    in.manifest = {"p7", "e-src", 5, "sync/pairs/p7/manifests/endpoint-e-src/v5.json", {}};
    auto done = testkit::run_sync(apply_shuttle_signal(std::move(in)));
    return done ? std::string("applied") : done.error().to_string();
  };
  EXPECT_EQ(apply_with({{"status", 409},
                        {"json", {{"success", false}, {"error", "pair is being deleted"}}}}),
            "get_sync_pair(p7): pair is being deleted");
  EXPECT_EQ(apply_with({{"status", 200}, {"json", {{"success", true}}}}),
            "get_sync_pair(p7): empty response");
}

}  // namespace
}  // namespace tarnbeck::shuttle
