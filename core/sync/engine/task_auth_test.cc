/*
 * Checks the authorisation decision from signing to verdict: a test key signs a scope, the pair
 * carries the result, and a gate accepts or refuses it. The forward pair, the reverse leg and the
 * signed scope describe the same edge, so they agree when left alone; cases then alter the pair,
 * the scope or both. A gate starts with no key pinned, so tests that need enforcement pin one
 * before they run the check. Building the scope is also tested without a gate.
 */
#include "core/sync/engine/task_auth.h"

#include <gtest/gtest.h>

#include "core/tasks/test_support.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

using nlohmann::json;
using tasks::testing::OrgKey;
using testkit::run_sync;

// Expected alike for a mismatched scope, a damaged signature, a foreign key and a wrong task id,
// so the text does not tell which of them failed.
constexpr std::string_view kInvalidScope =
    "[code:epk_task_auth_invalid] EPK_TASK_AUTH_INVALID: task signature or scope is invalid";

// The pair as the cloud lists it to its source endpoint "ep-src".
SyncPairConfig forward_pair() {
  // schedule_secs, max_bandwidth_mbps and sync_method are left unset; in the scope they must come
  // out as null, null and p2p. No authorisation is attached yet.
  SyncPairConfig p;
  p.id = "p1";
  p.direction = "bidirectional";
  p.source_share_id = "share-src";
  p.source_endpoint_id = "ep-src";
  p.source_peer_id = "peer-src";
  p.source_x25519_public_key = "x-src";
  p.target_endpoint_id = "ep-dst";
  p.target_share_id = "share-dst";
  p.target_peer_id = "peer-dst";
  p.target_x25519_public_key = "x-dst";
  p.sync_delete = true;
  p.epk_task_revision = 4;
  return p;
}

// The scope the organisation signs for forward_pair(): the cloud's edge list.
json signed_scope() {
  // These 13 members must equal what sync_task_auth_scope builds, nulls included: a signed 0 does
  // not match a null.
  return json{{"sourceEndpointId", "ep-src"},
              {"sourcePeerId", "peer-src"},
              {"sourceX25519PublicKey", "x-src"},
              {"sourceShareId", "share-src"},
              {"targetEndpointId", "ep-dst"},
              {"targetPeerId", "peer-dst"},
              {"targetX25519PublicKey", "x-dst"},
              {"targetShareId", "share-dst"},
              {"direction", "bidirectional"},
              {"syncDelete", true},
              {"scheduleSecs", nullptr},
              {"maxBandwidthMbps", nullptr},
              {"syncMethod", "p2p"}};
}

// The reverse leg as the engine runs it: source and target swapped, id with ":reverse".
SyncPairConfig reverse_leg() {
  // Only the id and the two sides change. Direction, sync_delete and revision 4 are copied, so one
  // signature fits both legs once the sides are swapped back.
  SyncPairConfig p = forward_pair();
  p.id = "p1:reverse";
  p.source_share_id = "share-dst";
  p.source_endpoint_id = "ep-dst";
  p.source_peer_id = "peer-dst";
  p.source_x25519_public_key = "x-dst";
  p.target_endpoint_id = "ep-src";
  p.target_share_id = "share-src";
  p.target_peer_id = "peer-src";
  p.target_x25519_public_key = "x-src";
  return p;
}

class SyncTaskAuthTest : public ::testing::Test {
 protected:
  SyncTaskAuthTest() : gate_(std::make_shared<tasks::EpkGateState>(dir_ / "config.toml")) {}

  // Pinning the key is what turns enforcement on; the org id is the same one that sign writes into
  // the view.
  void pin_org_key() {
    tasks::testing::run_sync(gate_->update_epk_verifier(org_.public_b64()));
    tasks::testing::run_sync(gate_->set_epk_org_id("org-1"));
  }

  // The defaults fit forward_pair: id p1 and revision 4. Without |key| the fixture's own key
  // signs, the one that pin_org_key pins.
  crypto::EpkTaskAuthV1 sign(const json& scope, std::string task_id = "p1",
                             std::uint64_t revision = 4, const OrgKey* key = nullptr) {
    crypto::EpkTaskView view;
    view.org_id = "org-1";
    view.kind = "sync";
    view.task_id = std::move(task_id);
    view.revision = revision;
    view.scope = scope;
    return (key ? *key : org_).authorise(view);
  }

  std::optional<std::string> check(SyncPairConfig pair) {
    return run_sync(check_sync_task_auth(gate_, std::move(pair)));
  }

  // Members are built in declaration order, so dir_ must stay above gate_, whose initialiser uses
  // its path.
  testkit::TempDir dir_;
  OrgKey org_{7};
  std::shared_ptr<tasks::EpkGateState> gate_;
};

TEST_F(SyncTaskAuthTest, MissingGateFailsClosed) {
  auto pair = forward_pair();
  // Refused although the pair needs no key: the check returns before it could ask whether one is
  // in force.
  EXPECT_EQ(run_sync(check_sync_task_auth(nullptr, pair)), std::string(kNoGateText));
}

TEST_F(SyncTaskAuthTest, EnforcementDecidesWhetherAuthorisationIsNeeded) {
  EXPECT_EQ(check(forward_pair()), std::nullopt);  // no key, not required
  tasks::testing::run_sync(gate_->set_epk_required(true));
  EXPECT_EQ(check(forward_pair()), std::string(kEndpointLockPendingText));  // required, no key
  tasks::testing::run_sync(gate_->set_epk_required(false));
  pin_org_key();  // a verifier alone enforces, whatever the required flag
  EXPECT_EQ(check(forward_pair()), std::string(kTaskAuthRequiredText));
  EXPECT_EQ(std::string(kTaskAuthRequiredText),
            "[code:epk_task_auth_required] TarnSignet authorization is missing for this sync "
            "pair.");
}

TEST_F(SyncTaskAuthTest, SignedEdgeListsAgainstPairSettings) {
  pin_org_key();
  // pair_change alters what the device runs and scope_change what the organisation signed.
  // Schedule 0 and null are distinct: 0 against 0 passes, 0 against null is refused whichever side
  // holds the 0. An absent method passes because it counts as p2p.
  struct Case {
    const char* name;
    std::function<void(SyncPairConfig&)> pair_change;
    std::function<void(json&)> scope_change;
    bool reverse = false;
    std::optional<std::string> want;
  } cases[] = {
      {"forward pair, method absent signs as p2p", {}, {}, false, std::nullopt},
      {"reverse leg checked in the forward pair's terms", {}, {}, true, std::nullopt},
      {"null scheduleSecs against a signed 0",
       {},
       [](json& s) { s["scheduleSecs"] = 0; },
       false,
       std::string(kInvalidScope)},
      {"scheduleSecs 0 against a signed null",
       [](SyncPairConfig& p) { p.schedule_secs = 0; },
       {},
       false,
       std::string(kInvalidScope)},
      {"scheduleSecs 0 signed as 0", [](SyncPairConfig& p) { p.schedule_secs = 0; },
       [](json& s) { s["scheduleSecs"] = 0; }, false, std::nullopt},
      {"maxBandwidthMbps null against a signed 0",
       {},
       [](json& s) { s["maxBandwidthMbps"] = 0; },
       false,
       std::string(kInvalidScope)},
      {"shuttle pair against a p2p signature",
       [](SyncPairConfig& p) { p.sync_method = "shuttle"; },
       {},
       false,
       std::string(kInvalidScope)},
      {"deletions turned on locally",
       {},
       [](json& s) { s["syncDelete"] = false; },
       false,
       std::string(kInvalidScope)},
      {"target peer changed",
       [](SyncPairConfig& p) { p.target_peer_id = "peer-evil"; },
       {},
       false,
       std::string(kInvalidScope)},
      {"reverse leg against a scope signed the reverse way",
       {},
       [](json& s) { std::swap(s["sourceShareId"], s["targetShareId"]); },
       true,
       std::string(kInvalidScope)},
  };
  for (auto& c : cases) {
    // A fresh gate per case: the revision store remembers accepted payloads.
    testkit::TempDir dir;
    gate_ = std::make_shared<tasks::EpkGateState>(dir / "config.toml");
    pin_org_key();
    json scope = signed_scope();
    if (c.scope_change) c.scope_change(scope);
    SyncPairConfig pair = c.reverse ? reverse_leg() : forward_pair();
    if (c.pair_change) c.pair_change(pair);
    // Signs the scope as the case left it and not the pair's settings, so the signature covers its
    // own scope in each case and a refusal comes from the comparison with the pair.
    pair.epk_task_auth = sign(scope);
    EXPECT_EQ(check(pair), c.want) << c.name;
  }
}

TEST_F(SyncTaskAuthTest, TamperedOrForeignSignaturesAreInvalid) {
  pin_org_key();
  auto pair = forward_pair();
  auto auth = sign(signed_scope());
  // Picks a letter that differs from the current one, so the signature is certain to change while
  // its length stays the same.
  auth.signature[3] = auth.signature[3] == 'A' ? 'B' : 'A';
  pair.epk_task_auth = auth;
  EXPECT_EQ(check(pair), std::string(kInvalidScope));

  // A different key signs the right scope, id and revision, which isolates the question of who
  // signed.
  OrgKey stranger{9};
  pair.epk_task_auth = sign(signed_scope(), "p1", 4, &stranger);
  EXPECT_EQ(check(pair), std::string(kInvalidScope));

  pair.epk_task_auth = sign(signed_scope(), "p2");  // another pair's authorisation
  EXPECT_EQ(check(pair), std::string(kInvalidScope));
}

TEST_F(SyncTaskAuthTest, ScopeNeedsTheSourceIdentities) {
  auto reverse = reverse_leg();
  // The leg's source peer is the forward pair's target peer. The check runs before the sides are
  // swapped back, so the text still says source.
  reverse.source_peer_id.reset();
  auto scope = sync_task_auth_scope(reverse);
  ASSERT_EQ(scope.index(), 1u);
  EXPECT_EQ(std::get<1>(scope), "EPK_TASK_AUTH_INVALID: sync source peer identity is unavailable");

  auto pair = forward_pair();
  pair.source_endpoint_id.reset();
  EXPECT_EQ(std::get<1>(sync_task_auth_scope(pair)),
            "EPK_TASK_AUTH_INVALID: sync source endpoint identity is unavailable");
  pair = forward_pair();
  pair.source_x25519_public_key.reset();
  EXPECT_EQ(std::get<1>(sync_task_auth_scope(pair)),
            "EPK_TASK_AUTH_INVALID: sync source encryption identity is unavailable");

  pair = forward_pair();
  pair.id = ":reverse";
  EXPECT_EQ(std::get<0>(sync_task_auth_scope(pair)).task_id, "");
}

TEST_F(SyncTaskAuthTest, BlockedDeviceEndsTheRunBeforeVerification) {
  pin_org_key();
  // The authorisation below matches the pair, so getting the lock text shows that the pending
  // state is tested before the signature.
  tasks::testing::run_sync(gate_->set_epk_pending_accept(true));
  auto pair = forward_pair();
  pair.epk_task_auth = sign(signed_scope());
  EXPECT_EQ(check(pair), std::string(kEndpointLockPendingText));
}

}  // namespace
}  // namespace tarnbeck::sync
