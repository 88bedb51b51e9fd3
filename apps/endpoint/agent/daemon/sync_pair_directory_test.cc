#include "apps/endpoint/agent/daemon/sync_pair_directory.h"

#include <gtest/gtest.h>

#include <map>

#include "core/peer/identity_key.h"
#include "testing/run_sync.h"

namespace tarnbeck::agent {
namespace {

p2p::PeerId new_peer() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key.has_value());
  return p2p::PeerId::from_public_key(key->public_key());
}

boost::asio::awaitable<bool> fill(std::shared_ptr<p2p::SyncPairTables> inbound,
                                  std::shared_ptr<p2p::ShareTable> shares, p2p::PeerId remote) {
  p2p::LocalShare in{"in", "Inbox", "/srv/inbox"};
  p2p::LocalShare out{"out", "Outbox", "/srv/outbox"};
  co_await shares->register_share(std::move(in));
  co_await shares->register_share(std::move(out));
  std::map<std::string, p2p::InboundSyncPair> pairs;
  pairs["both"] = p2p::InboundSyncPair{"in", remote};
  pairs["in-only"] = p2p::InboundSyncPair{"in", remote};
  pairs["no-share"] = p2p::InboundSyncPair{"gone", remote};
  co_await inbound->replace_inbound_pairs(std::move(pairs));
  co_return true;
}

// The receiver learns a pair's other end and folder from the inbound registry (pairs that send
// into a share here) and from the outbound pair list (pairs whose source share is here).
TEST(AgentSyncPairsTest, EndsComeFromTheInboundRegistryAndTheOutboundPairs) {
  auto inbound = std::make_shared<p2p::SyncPairTables>();
  auto shares = std::make_shared<p2p::ShareTable>();
  auto outbound = std::make_shared<sync::SyncPairList>();
  const p2p::PeerId remote = new_peer();
  const p2p::PeerId target = new_peer();
  ASSERT_TRUE(testkit::run_sync(fill(inbound, shares, remote)));
  auto pair = [&](std::string id, std::optional<std::string> peer,
                  std::optional<std::string> local_path) {
    sync::SyncPairConfig p;
    p.id = std::move(id);
    p.source_share_id = "out";
    p.source_local_path = std::move(local_path);
    p.target_peer_id = std::move(peer);
    return p;
  };
  outbound->pairs = {pair("both", target.to_base58(), "/srv/outbox"),
                     pair("out-only", target.to_base58(), std::nullopt),
                     pair("no-peer", std::nullopt, "/srv/outbox"),
                     pair("bad-peer", "not a peer id", "/srv/outbox")};
  AgentSyncPairs pairs(inbound, shares, outbound);
  using transfer::SyncPairEnd;
  const SyncPairEnd in{remote, "/srv/inbox"};
  const SyncPairEnd out{target, "/srv/outbox"};
  struct Case {
    const char* pair;
    std::vector<SyncPairEnd> ends;
  };
  const Case cases[] = {
      {"both", {in, out}}, {"in-only", {in}}, {"out-only", {out}}, {"no-share", {}},
      {"no-peer", {}},     {"bad-peer", {}},  {"unknown", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testkit::run_sync(pairs.ends_of(c.pair)), c.ends) << c.pair;
  }
}

}  // namespace
}  // namespace tarnbeck::agent
