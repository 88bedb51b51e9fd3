#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kPeerGateRefreshLog[] = "tarnbeck_agent::daemon";
constexpr std::chrono::seconds kMinSpacing{15};
constexpr std::chrono::seconds kLoadedInterval{300};

asio::awaitable<void> wait_refresh(std::shared_ptr<p2p::PeerGate> gate) {
  co_await gate->wait_for_refresh_request();
}

asio::awaitable<void> wait_timer(DaemonClock clock, DaemonClock::duration d) {
  co_await clock.wait(d);
}

}  // namespace

std::vector<p2p::PeerRow> peer_rows_of(const std::vector<cloud::Endpoint>& endpoints) {
  std::vector<p2p::PeerRow> rows;
  rows.reserve(endpoints.size());
  for (const auto& e : endpoints) {
    rows.push_back(p2p::PeerRow{e.id, e.peer_id, e.epk_peer_challenge, e.epk_peer_signature});
  }
  return rows;
}

asio::awaitable<bool> refresh_peer_gate_once(const cloud::ApiClient& client, p2p::PeerGate& gate,
                                             const std::filesystem::path& config_path,
                                             BlockingPool& pool) {
  auto answer = co_await cloud::list_peers(client);
  if (!answer) {
    EP_LOG_WARN(kPeerGateRefreshLog, "[PeerGate] Peers fetch failed: {}",
                cloud::describe_api_error(answer.error()));
    co_return false;
  }
  if (!answer->success) {
    EP_LOG_WARN(kPeerGateRefreshLog, "[PeerGate] Peers fetch rejected by cloud: {}",
                answer->error.value_or("unknown error"));
    co_return false;
  }
  const std::vector<p2p::PeerRow> rows =
      peer_rows_of(answer->data.value_or(std::vector<cloud::Endpoint>{}));
  std::unordered_set<p2p::PeerId> allowed;
  auto load = [path = config_path] { return config::load_config(path); };
  auto cfg = co_await pool.run(std::move(load));
  if (!cfg) {
    // Without the configuration we cannot tell whether an organisation key is pinned; admitting
    // unverified rows then could bypass the pinning, so the list in force stays.
    EP_LOG_WARN(kPeerGateRefreshLog,
                "[PeerGate] Could not read config.toml; keeping the current peer list: {}",
                cfg.error().to_string());
    co_return false;
  }
  if (!cfg->epk_pinned_key) {
    allowed = p2p::parse_peer_rows(rows);
  } else if (!cfg->org_id) {
    EP_LOG_WARN(kPeerGateRefreshLog,
                "[PeerGate] EPK is pinned but org_id is missing; rejecting all peer rows");
  } else {
    allowed = p2p::verify_peer_rows(rows, *cfg->epk_pinned_key, *cfg->org_id);
  }
  EP_LOG_INFO(kPeerGateRefreshLog,
              "[PeerGate] Authorized {} paired peer(s) from {} endpoint record(s)", allowed.size(),
              rows.size());
  gate.replace_endpoint_peers(p2p::endpoint_peer_rows(rows));
  gate.replace_paired_peers(std::move(allowed));
  co_return true;
}

asio::awaitable<void> run_peer_gate_refresh(std::shared_ptr<SharedApiClient> client,
                                            std::shared_ptr<p2p::PeerGate> gate,
                                            std::filesystem::path config_path, DaemonClock clock,
                                            std::shared_ptr<BlockingPool> pool) {
  for (;;) {
    {
      const cloud::ApiClient current = client->get();
      // A failed fetch keeps the list in force and logs why; the next round retries.
      (void)co_await refresh_peer_gate_once(current, *gate, config_path, *pool);
    }
    const auto last_fetch = clock.now();
    const DaemonClock::duration interval = gate->is_loaded()
                                               ? DaemonClock::duration(kLoadedInterval)
                                               : DaemonClock::duration(kMinSpacing);
    auto refresh = wait_refresh(gate);
    auto timer = wait_timer(clock, interval);
    co_await select(std::move(refresh), std::move(timer));
    const auto elapsed = clock.now() - last_fetch;
    if (elapsed < kMinSpacing) co_await clock.wait(kMinSpacing - elapsed);
  }
}

}  // namespace tarnbeck::agent
