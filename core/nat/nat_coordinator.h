// OVERVIEW: NatCoordinator, the agent's one owner of NAT traversal work. A component that needs
// a direct QUIC link to a peer's node asks it (ensure_nat_session, connect_and_wait,
// connect_peer); it runs at most one NatSession per peer, carries out the session's actions
// (gathering and offer building, connect-request / connect-response over signaling, hole-punch
// dials on the node, retry and deadline timers) and remembers the last failure per peer, whose
// text form "<message> (stage=<stage>, code=<code>)" a timed-out connect reports.
//
// The daemon's loop hands it every received connect message (handle_connect_request,
// handle_connect_response), every new node connection (on_peer_connected) and the retries of
// peers with waiting work (retry_nat_session).
//
// A connect message is acted on only when the node's peer gate admits its peer id and, where the
// peer list names the sending endpoint, that endpoint's registered peer id is the same; anything
// else is dropped with a warning before any session, dial or punch. A peer's loopback candidates
// and addresses are dropped unless TARNBECK_ALLOW_LOOPBACK_PEERS is "1".
//
// Thread-safe: every operation may be awaited from any executor. The session table and the
// failure memory each sit behind a mutex held only for short synchronous work, never across a
// wait; lock order: session table, then failure memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/expected.h"
#include "core/base/result.h"
#include "core/config/env.h"
#include "core/nat/nat_failure.h"
#include "core/nat/nat_session.h"
#include "core/nat/punch_limit.h"
#include "core/node/tarn_node.h"
#include "core/signaling/event.h"
#include "core/signaling/sender.h"

namespace tarnbeck::nat {

// The least time between two hole-punch dials toward one candidate address: below the first
// retry delay, so one session's own schedule is never held back, while sessions started one
// after another in quick succession do not multiply the traffic toward an address.
inline constexpr std::chrono::milliseconds kHolePunchInterval{400};

inline constexpr std::chrono::seconds kPeerConnectorWait{25};
inline constexpr std::chrono::seconds kPipeConnectWait{20};
inline constexpr std::chrono::milliseconds kConnectionPollInterval{50};

struct NatCoordinatorOptions {
  // The endpoint id this agent's signaling client is registered under ("fromEndpointId").
  std::string local_endpoint_id;
  // TARNBECK_FORCE_PUNCH_FAIL and TARNBECK_ALLOW_LOOPBACK_PEERS are read here at each use.
  config::EnvLookup env = config::process_env();
  // Speed-up of the coordinator's waits (retries, the session deadline, the connect waits): a
  // wait of d lasts d / time_scale (the daemon passes its own scale). REQUIRES: >= 1.
  double time_scale = 1.0;
};

class NatCoordinator : public std::enable_shared_from_this<NatCoordinator> {
 public:
  // |signaling| carries the connect messages (the signaling client in the agent).
  static std::shared_ptr<NatCoordinator> new_nat_coordinator(
      boost::asio::any_io_executor executor, p2p::TarnNode node,
      std::shared_ptr<signaling::SignalingSender> signaling, NatCoordinatorOptions options);

  // Makes sure a NAT session runs for |peer|: "connected" when the node already has a
  // connection, else the id of the running (or a newly started) session. A new session first
  // lets the node force-dial |cached_addrs| (when any). Errors: the drill failure when
  // TARNBECK_FORCE_PUNCH_FAIL is "1" (checked first), the no-listener failure.
  boost::asio::awaitable<Expected<std::string, NatFailure>> ensure_nat_session(
      std::string endpoint_id, p2p::PeerId peer, std::vector<p2p::Multiaddr> cached_addrs);

  // ensure_nat_session without addresses, then a wait of up to 20 s for the connection.
  boost::asio::awaitable<Expected<void, NatFailure>> connect_and_wait(std::string endpoint_id,
                                                                      p2p::PeerId peer);

  // For the folder-sync engine: the readable address texts go to ensure_nat_session, then a wait
  // of up to 25 s; a failure comes back as its text form, the plain time-out's included (the
  // folder sync reads its stage and code back out of it, whichever transports were dialled).
  boost::asio::awaitable<Result<void>> connect_peer(p2p::PeerId peer, std::string endpoint_id,
                                                    std::optional<std::vector<std::string>> addrs);

  // Polls the node's connections every 50 ms (the first check at once) until |peer| is
  // connected or |limit| passes; then failure_for_wait_ended_at, or else "direct QUIC peer
  // connection timed out" (verify_peer, quic_hole_punch_timeout).
  boost::asio::awaitable<Expected<void, NatFailure>> wait_for_peer_connection(
      p2p::PeerId peer, std::chrono::milliseconds limit);

  // The intake of received connect messages. Awaited by the daemon's loop; the session work they
  // start runs in tasks of its own.
  boost::asio::awaitable<void> handle_connect_request(signaling::events::ConnectRequest message);
  boost::asio::awaitable<void> handle_connect_response(signaling::events::ConnectResponse message);

  // The node reports a connection to |peer|: its session (if any) learns of it and its actions
  // run before this returns.
  boost::asio::awaitable<void> on_peer_connected(p2p::PeerId peer);

  // One retry for a peer with waiting work: a running session gets a retry event; an ended one
  // is replaced by a fresh exchange.
  boost::asio::awaitable<void> retry_nat_session(p2p::PeerId peer);

  // Whether the node has a connection to |peer| (the daemon's send retries ask between attempts).
  boost::asio::awaitable<bool> is_peer_connected(p2p::PeerId peer) const;

  std::optional<NatFailure> last_nat_failure(const p2p::PeerId& peer) const;
  // What a wait for |peer| that ran out reports: the failure last recorded; when none is (a retry
  // started a fresh exchange that is still running), the failure that exchange's deadline is about
  // to record, so the outcome does not depend on which timer ran first; otherwise none.
  std::optional<NatFailure> failure_for_expired_wait(const p2p::PeerId& peer) const;
  // What a connect wait for |peer| that ran out at |ended| reports: the failure last recorded;
  // when none is, the failure of the running session whose own deadline fell due by |ended|
  // (its watcher may not have recorded it yet: the two timers end together, and the session's
  // outcome wins whichever runs first); otherwise none, and the wait's default applies (a
  // session with time left, a fresh one a retry started, no session).
  std::optional<NatFailure> failure_for_wait_ended_at(
      const p2p::PeerId& peer, std::chrono::steady_clock::time_point ended) const;
  bool force_punch_fail() const;

  // A copy of the peer's session, for tests.
  std::optional<NatSession> session_for_testing(const p2p::PeerId& peer) const;

  NatCoordinator(boost::asio::any_io_executor executor, p2p::TarnNode node,
                 std::shared_ptr<signaling::SignalingSender> signaling,
                 NatCoordinatorOptions options);

 private:
  friend struct NatDriver;

  enum class Begin { kJoined, kStarted };
  // REQUIRES: sessions_mu_ held.
  // A fresh session for |peer| after its previous one ended; a failure to start is stored.
  boost::asio::awaitable<void> restart_nat_session(std::string endpoint_id, p2p::PeerId peer);
  std::pair<Begin, std::string> begin_nat_session(const std::string& endpoint_id,
                                                  const p2p::PeerId& peer);
  std::vector<NatSessionAction> dispatch_nat_signal(const p2p::PeerId& peer,
                                                    const std::string& session_id,
                                                    NatSessionEvent event, std::uint64_t now_ms);
  bool is_current_nat_session(const p2p::PeerId& peer, const std::string& session_id) const;
  void update_nat_failure_entry(const p2p::PeerId& peer, const std::string& session_id,
                                std::optional<NatFailureCode> code);
  void record_session_failure(const p2p::PeerId& peer, const std::string& session_id,
                              const NatFailure& failure);
  NatSession new_session(std::string endpoint_id, p2p::PeerId peer, std::string session_id,
                         bool responder, std::uint8_t budget) const;

  // Each takes the locks it needs.
  std::vector<NatSessionAction> on_nat_signal(const p2p::PeerId& peer,
                                              const std::string& session_id, NatSessionEvent event);
  void forget_nat_failure(const p2p::PeerId& peer, const std::string& session_id,
                          std::optional<NatFailureCode> code);
  void store_nat_failure(const p2p::PeerId& peer, const NatFailure& failure);
  void store_first_nat_failure(const p2p::PeerId& peer, const NatFailure& failure);
  void record_current_session_failure(const p2p::PeerId& peer, const std::string& session_id,
                                      const NatFailure& failure);
  std::optional<std::pair<std::string, p2p::PeerId>> nat_session_target(
      const p2p::PeerId& peer, const std::string& session_id) const;

  bool allow_loopback() const;
  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const;
  // The admission of a connect message's sender; logs the refusal.
  bool admit_sender(const p2p::PeerId& peer, const std::string* from_endpoint_id,
                    std::string_view kind) const;

  boost::asio::any_io_executor executor_;
  p2p::TarnNode node_;
  std::shared_ptr<signaling::SignalingSender> signaling_;
  NatCoordinatorOptions options_;

  // Hole-punch dials toward one candidate address, across every session.
  PunchLimit punch_limit_{kHolePunchInterval};
  mutable std::mutex sessions_mu_;
  std::unordered_map<p2p::PeerId, NatSession> sessions_;  // guarded by sessions_mu_
  // Per peer, the session whose deadline watcher was started last and when that deadline falls
  // due; guarded by sessions_mu_.
  struct SessionDeadline {
    std::string session_id;
    std::chrono::steady_clock::time_point due;
  };
  std::unordered_map<p2p::PeerId, SessionDeadline> session_deadlines_;
  mutable std::mutex failures_mu_;
  std::unordered_map<p2p::PeerId, NatFailure> failures_;  // guarded by failures_mu_
};

// A fresh version-4 UUID in its hyphenated lower-case text form.
std::string new_nat_session_id();

// The texts that parse as multiaddresses, in their order; the others are dropped silently.
std::vector<p2p::Multiaddr> parse_address_texts(const std::vector<std::string>& texts);

// Session-id order of the simultaneous-start tie-break: bytewise unsigned, a prefix first.
bool session_id_less(std::string_view a, std::string_view b);

// What a peer's offer of session |incoming| does to the session held for that peer.
enum class IncomingOffer : std::uint8_t {
  kStart,        // no running session, or the offer replaces it: a responder session starts
  kRepeat,       // the running session's own offer again
  kKeepCurrent,  // this end's own session wins the simultaneous start; the offer is ignored
};
// The tie-break between the running session |current| (none, or ended: kStart) and an offer of
// another session. Only two sessions started by opposite ends at once are settled by session id,
// the smaller winning. A session the peer started gives way to any newer one the peer starts: a
// peer that started again (a restarted agent, a fresh attempt) never answers for its former one.
IncomingOffer settle_incoming_offer(const NatSession* current, std::string_view incoming);

}  // namespace tarnbeck::nat
