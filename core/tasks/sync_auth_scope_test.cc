#include "core/tasks/sync_auth_scope.h"

#include <gtest/gtest.h>

namespace tarnbeck::tasks {
namespace {

using nlohmann::json;

const OwnSyncIdentity kSelf{"ep-me", "peer-me", "key-me"};

cloud::HeartbeatSyncPair outbound(std::string id) {
  cloud::HeartbeatSyncPair p;
  p.id = std::move(id);
  p.direction = "bidirectional";
  p.source_share_id = "sh-src";
  p.target_share_id = "sh-dst";
  p.target_endpoint_id = "ep-far";
  p.target_peer_id = "peer-far";
  p.target_x25519_public_key = "key-far";
  p.sync_delete = true;
  p.schedule_secs = 60;
  return p;
}

TEST(SyncAuthScopeTest, OutboundLegsSwapSidesAndShareTheForwardTaskId) {
  auto forward = outbound_sync_auth_scope(outbound("pair-1"), kSelf);
  EXPECT_EQ(forward.task_id, "pair-1");
  EXPECT_EQ(forward.scope, json::parse(R"({
    "sourceEndpointId": "ep-me", "sourcePeerId": "peer-me", "sourceX25519PublicKey": "key-me",
    "sourceShareId": "sh-src", "targetEndpointId": "ep-far", "targetPeerId": "peer-far",
    "targetX25519PublicKey": "key-far", "targetShareId": "sh-dst", "direction": "bidirectional",
    "syncDelete": true, "scheduleSecs": 60, "maxBandwidthMbps": null, "syncMethod": "p2p"})"));

  auto pair = outbound("pair-1:reverse");
  pair.target_peer_id.reset();
  pair.sync_method = "shuttle";
  pair.max_bandwidth_mbps = 5;
  auto reverse = outbound_sync_auth_scope(pair, kSelf);
  EXPECT_EQ(reverse.task_id, "pair-1");
  EXPECT_EQ(reverse.scope, json::parse(R"({
    "sourceEndpointId": "ep-far", "sourcePeerId": null, "sourceX25519PublicKey": "key-far",
    "sourceShareId": "sh-dst", "targetEndpointId": "ep-me", "targetPeerId": "peer-me",
    "targetX25519PublicKey": "key-me", "targetShareId": "sh-src", "direction": "bidirectional",
    "syncDelete": true, "scheduleSecs": 60, "maxBandwidthMbps": 5, "syncMethod": "shuttle"})"));

  EXPECT_EQ(outbound_sync_auth_scope(outbound(":reverse"), kSelf).task_id, "");
  EXPECT_EQ(outbound_sync_auth_scope(outbound("reverse"), kSelf).task_id, "reverse");
}

cloud::HeartbeatInboundSyncPair inbound(std::string id, std::string task_id, json scope) {
  cloud::HeartbeatInboundSyncPair p;
  p.id = std::move(id);
  p.local_share_id = "sh-local";
  p.remote_endpoint_id = "ep-far";
  p.remote_peer_id = "peer-far";
  p.remote_x25519_public_key = "key-far";
  crypto::EpkTaskAuthV1 auth;
  auth.task_id = std::move(task_id);
  auth.scope = std::move(scope);
  p.epk_task_auth = std::move(auth);
  return p;
}

json forward_scope() {
  return json{{"sourceEndpointId", "ep-far"},       {"sourcePeerId", "peer-far"},
              {"sourceX25519PublicKey", "key-far"}, {"targetEndpointId", "ep-me"},
              {"targetPeerId", "peer-me"},          {"targetX25519PublicKey", "key-me"},
              {"targetShareId", "sh-local"}};
}

json reverse_scope() {
  return json{{"direction", "bidirectional"}, {"sourceEndpointId", "ep-me"},
              {"sourcePeerId", "peer-me"},    {"sourceX25519PublicKey", "key-me"},
              {"sourceShareId", "sh-local"},  {"targetEndpointId", "ep-far"},
              {"targetPeerId", "peer-far"},   {"targetX25519PublicKey", "key-far"}};
}

TEST(SyncAuthScopeTest, InboundPairMatchesOnlyItsOwnLeg) {
  using Change = void (*)(cloud::HeartbeatInboundSyncPair&);
  struct Case {
    const char* name;
    bool reverse;
    Change change;
    bool want;
  };
  const Case cases[] = {
      {"forward as signed", false, [](auto&) {}, true},
      {"reverse as signed", true, [](auto&) {}, true},
      {"no authorisation", false, [](auto& p) { p.epk_task_auth.reset(); }, false},
      {"scope not an object", false, [](auto& p) { p.epk_task_auth->scope = json::array(); },
       false},
      {"task id of another pair", false, [](auto& p) { p.epk_task_auth->task_id = "pair-2"; },
       false},
      {"reverse leg under its own id", true,
       [](auto& p) { p.epk_task_auth->task_id = "pair-1:reverse"; }, false},
      {"another local share", false, [](auto& p) { p.local_share_id = "sh-other"; }, false},
      {"another remote peer", false, [](auto& p) { p.remote_peer_id = "peer-x"; }, false},
      {"target key as a number", false,
       [](auto& p) { p.epk_task_auth->scope["targetX25519PublicKey"] = 1; }, false},
      {"source key missing and pair has none", false,
       [](auto& p) {
         p.epk_task_auth->scope.erase("sourceX25519PublicKey");
         p.remote_x25519_public_key.reset();
       },
       true},
      {"source key missing but pair has one", false,
       [](auto& p) { p.epk_task_auth->scope.erase("sourceX25519PublicKey"); }, false},
      {"source key given but pair has none", false,
       [](auto& p) { p.remote_x25519_public_key.reset(); }, false},
      {"reverse leg not bidirectional", true,
       [](auto& p) { p.epk_task_auth->scope["direction"] = "push"; }, false},
      {"reverse target key null and pair has none", true,
       [](auto& p) {
         p.epk_task_auth->scope["targetX25519PublicKey"] = nullptr;
         p.remote_x25519_public_key.reset();
       },
       true},
      {"reverse with another source share", true,
       [](auto& p) { p.epk_task_auth->scope["sourceShareId"] = "sh-x"; }, false},
  };
  for (const Case& c : cases) {
    auto pair = c.reverse ? inbound("pair-1:reverse", "pair-1", reverse_scope())
                          : inbound("pair-1", "pair-1", forward_scope());
    c.change(pair);
    EXPECT_EQ(inbound_sync_auth_matches(pair, kSelf), c.want) << c.name;
  }
}

cloud::SyncPairDetail shuttle_pair() {
  cloud::SyncPairDetail p;
  p.id = "pair-1";
  p.direction = "push";
  p.source_share_id = "sh-src";
  p.target_share_id = "sh-dst";
  p.source_endpoint_id = "ep-far";
  p.target_endpoint_id = "ep-me";
  p.source_peer_id = "peer-far";
  p.target_peer_id = "peer-me";
  p.source_x25519_public_key = "key-far";
  p.target_x25519_public_key = "key-me";
  return p;
}

TEST(SyncAuthScopeTest, ShuttleReceiptNeedsBothIdentitiesAndThisTarget) {
  using Change = void (*)(cloud::SyncPairDetail&);
  const std::pair<Change, std::string> refusals[] = {
      {[](auto& p) { p.source_endpoint_id.reset(); },
       "sync source endpoint identity is unavailable"},
      {[](auto& p) { p.target_endpoint_id.reset(); },
       "sync target endpoint identity is unavailable"},
      {[](auto& p) { p.source_peer_id.reset(); }, "sync source PeerId is unavailable"},
      {[](auto& p) { p.source_x25519_public_key.reset(); },
       "sync source X25519 identity is unavailable"},
      {[](auto& p) { p.target_peer_id.reset(); }, "sync target PeerId is unavailable"},
      {[](auto& p) { p.target_x25519_public_key.reset(); },
       "sync target X25519 identity is unavailable"},
      {[](auto& p) { p.target_endpoint_id = "ep-x"; },
       "sync target identity does not match this endpoint"},
      {[](auto& p) { p.target_peer_id = "peer-x"; },
       "sync target identity does not match this endpoint"},
      {[](auto& p) { p.target_x25519_public_key = "key-x"; },
       "sync target identity does not match this endpoint"},
  };
  for (const auto& [change, text] : refusals) {
    auto pair = shuttle_pair();
    change(pair);
    auto r = shuttle_sync_auth_scope(pair, kSelf);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
    EXPECT_EQ(std::get<std::string>(r), "EPK_TASK_AUTH_INVALID: " + text);
  }
  auto r = shuttle_sync_auth_scope(shuttle_pair(), kSelf);
  ASSERT_TRUE(std::holds_alternative<json>(r));
  EXPECT_EQ(std::get<json>(r), json::parse(R"({
    "sourceEndpointId": "ep-far", "sourcePeerId": "peer-far", "sourceX25519PublicKey": "key-far",
    "sourceShareId": "sh-src", "targetEndpointId": "ep-me", "targetPeerId": "peer-me",
    "targetX25519PublicKey": "key-me", "targetShareId": "sh-dst", "direction": "push",
    "syncDelete": false, "scheduleSecs": null, "maxBandwidthMbps": null, "syncMethod": "p2p"})"));
}

}  // namespace
}  // namespace tarnbeck::tasks
