#include "apps/endpoint/agent/daemon/sync_pair_directory.h"

#include <optional>
#include <utility>

namespace tarnbeck::agent {

namespace {

// An outbound pair's other end, copied out of the pair list.
struct OutboundEnd {
  std::string target_peer_id;
  std::string source_share_id;
  std::optional<std::string> source_local_path;
};

}  // namespace

AgentSyncPairs::AgentSyncPairs(std::shared_ptr<const p2p::SyncPairTables> inbound,
                               std::shared_ptr<const p2p::ShareTable> shares,
                               std::shared_ptr<sync::SyncPairList> outbound)
    : inbound_(std::move(inbound)), shares_(std::move(shares)), outbound_(std::move(outbound)) {}

boost::asio::awaitable<std::vector<transfer::SyncPairEnd>> AgentSyncPairs::ends_of(
    std::string pair_id) const {
  std::vector<transfer::SyncPairEnd> ends;
  if (std::optional<p2p::InboundSyncPair> in = co_await inbound_->find_inbound(pair_id)) {
    if (std::optional<p2p::LocalShare> share = co_await shares_->find(in->local_share_id)) {
      ends.push_back(transfer::SyncPairEnd{in->remote_peer, share->path});
    }
  }
  std::vector<OutboundEnd> outbound;
  {
    auto guard = co_await outbound_->lock.read();
    if (guard) {
      for (const sync::SyncPairConfig& pair : outbound_->pairs) {
        if (pair.id != pair_id || !pair.target_peer_id) continue;
        outbound.push_back(
            OutboundEnd{*pair.target_peer_id, pair.source_share_id, pair.source_local_path});
      }
    }
  }
  for (OutboundEnd& end : outbound) {
    Result<p2p::PeerId> peer = p2p::PeerId::parse(end.target_peer_id);
    if (!peer) continue;
    std::optional<std::string> root = std::move(end.source_local_path);
    if (!root) {
      if (std::optional<p2p::LocalShare> share = co_await shares_->find(end.source_share_id)) {
        root = share->path;
      }
    }
    if (root) ends.push_back(transfer::SyncPairEnd{std::move(*peer), std::move(*root)});
  }
  co_return ends;
}

}  // namespace tarnbeck::agent
