#include "core/node/sync_pairs.h"

namespace tarnbeck::p2p {

boost::asio::awaitable<void> SyncPairTables::register_inbound_pair(std::string pair_id,
                                                                   InboundSyncPair pair) {
  auto guard = co_await registry_lock_.write();
  if (!guard) co_return;
  registry_.insert_or_assign(std::move(pair_id), std::move(pair));
}

boost::asio::awaitable<void> SyncPairTables::unregister_inbound_pair(std::string pair_id) {
  auto guard = co_await registry_lock_.write();
  if (!guard) co_return;
  auto it = registry_.find(pair_id);
  if (it != registry_.end()) registry_.erase(it);
}

boost::asio::awaitable<void> SyncPairTables::replace_inbound_pairs(
    std::map<std::string, InboundSyncPair> pairs) {
  auto guard = co_await registry_lock_.write();
  if (!guard) co_return;
  registry_.clear();
  for (auto& [id, pair] : pairs) registry_.emplace(id, std::move(pair));
}

boost::asio::awaitable<void> SyncPairTables::set_lock_pending(std::set<std::string> pair_ids) {
  auto guard = co_await pending_lock_.write();
  if (!guard) co_return;
  lock_pending_.clear();
  lock_pending_.insert(pair_ids.begin(), pair_ids.end());
}

boost::asio::awaitable<std::optional<std::string>> SyncPairTables::check(
    std::string pair_id, PeerId peer, std::string target_share_id) const {
  {
    auto guard = co_await pending_lock_.read();
    if (!guard) co_return std::string(kPairNotRegisteredText);
    if (lock_pending_.contains(pair_id)) co_return std::string(kPairLockPendingText);
  }
  auto guard = co_await registry_lock_.read();
  if (!guard) co_return std::string(kPairNotRegisteredText);
  auto it = registry_.find(pair_id);
  if (it == registry_.end()) co_return std::string(kPairNotRegisteredText);
  if (it->second.remote_peer != peer) co_return std::string(kPairPeerMismatchText);
  if (it->second.local_share_id != target_share_id) co_return std::string(kPairShareMismatchText);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<InboundSyncPair>> SyncPairTables::find_inbound(
    std::string pair_id) const {
  auto guard = co_await registry_lock_.read();
  if (!guard) co_return std::nullopt;
  auto it = registry_.find(pair_id);
  if (it == registry_.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::optional<std::string>> SyncPairTables::check_peer_has_pair(
    PeerId peer) const {
  std::set<std::string> pending;
  {
    auto guard = co_await pending_lock_.read();
    if (!guard) co_return std::string(kPairNotRegisteredText);
    pending.insert(lock_pending_.begin(), lock_pending_.end());
  }
  auto guard = co_await registry_lock_.read();
  if (!guard) co_return std::string(kPairNotRegisteredText);
  bool held_back = false;
  for (const auto& [id, pair] : registry_) {
    if (pair.remote_peer != peer) continue;
    if (!pending.contains(id)) co_return std::nullopt;
    held_back = true;
  }
  co_return std::string(held_back ? kPairLockPendingText : kPairNotRegisteredText);
}

}  // namespace tarnbeck::p2p
