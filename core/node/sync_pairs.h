// OVERVIEW: the two tables the folder-sync pair check reads: the inbound sync-pair registry
// (sync pair id -> local share id and remote peer) and the pairs held back while this endpoint
// has not accepted its organisation's key. The daemon fills them; the node only reads them.
//
// Thread-safe; each table sits behind its own asynchronous read-write lock, never held together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/base/async/rw_lock.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::p2p {

struct InboundSyncPair {
  std::string local_share_id;
  PeerId remote_peer;
};

inline constexpr std::string_view kPairLockPendingText =
    "[code:endpoint_lock_pending] The receiving endpoint has not accepted this \n"
    "             organization's TarnSignet, so it is refusing this sync pair. \n"
    "             Hint: accept or reset the TarnSignet key on the receiving endpoint.";
inline constexpr std::string_view kPairNotRegisteredText =
    "Sync pair is not registered on this endpoint";
inline constexpr std::string_view kPairPeerMismatchText =
    "Sync pair peer does not match the registered endpoint";
inline constexpr std::string_view kPairShareMismatchText =
    "Sync pair share does not match the registered local share";

class SyncPairTables {
 public:
  boost::asio::awaitable<void> register_inbound_pair(std::string pair_id, InboundSyncPair pair);
  boost::asio::awaitable<void> unregister_inbound_pair(std::string pair_id);
  // Replaces the whole registry.
  boost::asio::awaitable<void> replace_inbound_pairs(std::map<std::string, InboundSyncPair> pairs);
  // Replaces the set of held-back pair ids.
  boost::asio::awaitable<void> set_lock_pending(std::set<std::string> pair_ids);

  // Nothing when a request of |peer| for |pair_id| into |target_share_id| may be served, else
  // the refusal text (lock-pending first, then the registry: not registered, peer, share).
  boost::asio::awaitable<std::optional<std::string>> check(std::string pair_id, PeerId peer,
                                                           std::string target_share_id) const;
  // The registered inbound pair |pair_id|, or nothing.
  boost::asio::awaitable<std::optional<InboundSyncPair>> find_inbound(std::string pair_id) const;
  // For requests that name no pair ("sync_complete"): nothing when |peer| is the registered
  // remote of at least one pair that is not held back; else the lock-pending text when all of
  // its pairs are held back, or the not-registered text.
  boost::asio::awaitable<std::optional<std::string>> check_peer_has_pair(PeerId peer) const;

 private:
  mutable RwLock pending_lock_;
  std::set<std::string, std::less<>> lock_pending_;
  mutable RwLock registry_lock_;
  std::map<std::string, InboundSyncPair, std::less<>> registry_;
};

}  // namespace tarnbeck::p2p
