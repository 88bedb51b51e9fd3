#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"

#include <deque>

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kPeerGateRefreshLog[] = "tarnbeck_agent::daemon";
constexpr std::chrono::seconds kUnloadedInterval{15};
constexpr std::chrono::seconds kLoadedInterval{300};
// A fetch asked for (a peer the list does not admit, such as a device paired moments ago) goes
// out at once, so that the peer's request is admitted within its short wait, as long as no more
// than kFetchBurst fetches fall within kFetchWindow; beyond that the next waits until the window
// has room. A stream of unknown peers thus costs no more than one fetch per 15 s on average.
constexpr std::size_t kFetchBurst = 4;
constexpr std::chrono::seconds kFetchWindow{60};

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
  // When the last kFetchBurst fetches began, oldest first.
  std::deque<DaemonClock::time_point> recent;
  for (;;) {
    recent.push_back(clock.now());
    if (recent.size() > kFetchBurst) recent.pop_front();
    {
      const cloud::ApiClient current = client->get();
      // A failed fetch keeps the list in force and logs why; the next round retries.
      (void)co_await refresh_peer_gate_once(current, *gate, config_path, *pool);
    }
    const DaemonClock::duration interval = gate->is_loaded()
                                               ? DaemonClock::duration(kLoadedInterval)
                                               : DaemonClock::duration(kUnloadedInterval);
    auto refresh = wait_refresh(gate);
    auto timer = wait_timer(clock, interval);
    co_await select(std::move(refresh), std::move(timer));
    if (recent.size() == kFetchBurst) {
      const auto room_at = recent.front() + kFetchWindow;
      const auto now = clock.now();
      if (now < room_at) co_await clock.wait(room_at - now);
    }
  }
}

}  // namespace tarnbeck::agent
