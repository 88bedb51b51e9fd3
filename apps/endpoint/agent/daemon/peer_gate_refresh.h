// OVERVIEW: the long-lived task that keeps the node's peer gate loaded with the peers paired to
// this endpoint's account.
//
// It fetches "/api/endpoints/peers" at once, then every 300 s once the gate has been loaded
// (every 15 s until then), and at once when the gate asks for a refresh (a refused peer, such as
// a device paired moments ago, whose request waits only briefly for the new list), but never
// more than 4 times within 60 s. With an organisation key pinned in "config.toml" only rows
// whose peer binding that key signed count; a pinned key without an organisation id admits
// nobody. A failed or refused fetch keeps the list in force. Log target "tarnbeck_agent::daemon".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/peer.h"
#include "core/node/peer_gate.h"

namespace tarnbeck::agent {

// The client the refresh uses; the daemon replaces it when the endpoint token changes on disk.
class SharedApiClient {
 public:
  explicit SharedApiClient(cloud::ApiClient client) : client_(std::move(client)) {}
  cloud::ApiClient get() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  void set(cloud::ApiClient client) {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
  }

 private:
  mutable std::mutex mu_;
  cloud::ApiClient client_;
};

// One fetch: installs the list into |gate| on a successful answer (even an empty one).
// Returns true when the gate was replaced. config.toml is read on |pool|.
boost::asio::awaitable<bool> refresh_peer_gate_once(const cloud::ApiClient& client,
                                                    p2p::PeerGate& gate,
                                                    const std::filesystem::path& config_path,
                                                    BlockingPool& pool);

// The rows the gate's readers take from the cloud's endpoint records.
std::vector<p2p::PeerRow> peer_rows_of(const std::vector<cloud::Endpoint>& endpoints);

// Runs until the coroutine is cancelled (the daemon's end). REQUIRES: |gate| and |client| live
// as long as the task (shared ownership).
boost::asio::awaitable<void> run_peer_gate_refresh(std::shared_ptr<SharedApiClient> client,
                                                   std::shared_ptr<p2p::PeerGate> gate,
                                                   std::filesystem::path config_path,
                                                   DaemonClock clock,
                                                   std::shared_ptr<BlockingPool> pool);

}  // namespace tarnbeck::agent
