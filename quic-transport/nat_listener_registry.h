// OVERVIEW: the NAT state of one QUIC transport: the NAT-aware listener sockets, reflexive
// address gathering by STUN through exactly those sockets, the address snapshot whose
// generation travels in NAT traversal offers, the mapping keep-alive, and the shutdown signal.
//
// One registry exists per QUIC transport; the transport and the node (for the NAT coordinator)
// hold it by shared handle, the keep-alive task only weakly. The listener list and the snapshot
// each have their own mutex, held only to copy, append, prune or store, never across a wait.
// Gathering and the keep-alive run on the registry's executor (the transport's strand, which
// owns the sockets); gather_reflexive_addrs may be awaited from any executor.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/env.h"
#include "quic-transport/nat_udp_socket.h"

namespace tarnbeck::quic {

struct NatSettings {
  std::vector<std::string> stun_servers;  // host:port, asked by every gathering in this order
  std::chrono::milliseconds stun_timeout{3000};         // each host lookup and each transaction
  std::chrono::milliseconds keepalive_interval{15000};  // zero switches the keep-alive off
};

// Three public STUN servers (one on port 3478, then two on 19302), 3 s, 15 s.
NatSettings default_stun_servers();

// The defaults, with the server list taken from TARNBECK_STUN_SERVERS when it is set: "host:port"
// texts separated by commas, white space around each ignored, empty items dropped, so an empty
// value means no STUN at all. The one server list of the agent: the node's candidate gathering
// and the data channel's STUN client both use it.
NatSettings nat_settings_from_env(const config::EnvLookup& env);

// One answered Binding transaction. Two observations are the same when base, server and mapped
// are equal; the time does not count. Ordered by (base, server, mapped).
struct ReflexiveObservation {
  udp::endpoint base;    // the listener's local address as bound
  udp::endpoint server;  // the STUN server that answered
  udp::endpoint mapped;  // the server-reflexive address it reported
  std::uint64_t observed_at_ms = 0;

  bool same_as(const ReflexiveObservation& o) const {
    return base == o.base && server == o.server && mapped == o.mapped;
  }
};

// Socket-address order: IPv4 before IPv6, then address, then port, then (IPv6) scope.
bool socket_addr_less(const udp::endpoint& a, const udp::endpoint& b);
bool observation_less(const ReflexiveObservation& a, const ReflexiveObservation& b);

struct NatAddressSnapshot {
  std::vector<ReflexiveObservation> observations;  // sorted, de-duplicated
  std::uint64_t generation = 0;  // changes exactly when the set of observations changes
};

enum class NatGatherError : std::uint8_t {
  kNoActiveListener,   // "no active QUIC listener is available"
  kNoServerForFamily,  // "no STUN server resolved for the listener address family"
  kAllBindingsFailed,  // "all STUN binding requests failed"
  kShutDown,           // "NAT traversal has been shut down"
};
std::string_view nat_gather_error_text(NatGatherError e);

// The new snapshot from the stored one (or none) and newly gathered records: generation 1
// without a previous one, the previous generation for the same set, else one more (saturating).
NatAddressSnapshot next_address_snapshot(const std::optional<NatAddressSnapshot>& previous,
                                         std::vector<ReflexiveObservation> gathered);

// Milliseconds since 1970 by the system clock; 0 before 1970, UINT64_MAX on overflow.
std::uint64_t unix_time_ms();
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now);

// A registered listener: the socket weakly, and a second handle of its pending table.
struct NatListener {
  std::weak_ptr<NatAwareUdpSocket> socket;
  std::shared_ptr<PendingStunTable> pending;
  // The socket's local address; a not-connected error once the socket is gone.
  boost::system::error_code local_addr(udp::endpoint& out) const;
};

class NatListenerRegistry : public std::enable_shared_from_this<NatListenerRegistry> {
 public:
  // Use new_nat_listener_registry.
  NatListenerRegistry(asio::any_io_executor executor, NatSettings settings);
  ~NatListenerRegistry();

  const NatSettings& settings() const { return settings_; }
  asio::any_io_executor get_executor() const { return executor_; }

  // Adds a listener unless its socket is gone or a live entry has the same local address.
  void register_nat_listener(std::weak_ptr<NatAwareUdpSocket> socket,
                             std::shared_ptr<PendingStunTable> pending);
  // Prunes dead entries and returns a copy of the list.
  std::vector<NatListener> nat_listeners();
  // The local address of the first live listener in registration order.
  std::optional<udp::endpoint> select_nat_listener();

  bool is_nat_shut_down() const { return shut_down_.load(); }
  // Sets the shutdown signal (waking the keep-alive) and empties the listener list.
  void shutdown_nat_traversal();

  std::optional<NatAddressSnapshot> address_snapshot() const;

  // One gathering: resolves every STUN server (each within stun_timeout, all at once), runs one
  // Binding transaction per listener and server address of its family (all at once), stores
  // and returns the new snapshot, and starts the keep-alive. Failed lookups and transactions
  // are dropped silently as long as one transaction succeeds.
  // Errors: kShutDown, kNoActiveListener, kNoServerForFamily, kAllBindingsFailed.
  asio::awaitable<std::variant<NatAddressSnapshot, NatGatherError>> gather_reflexive_addrs();

  // Starts the keep-alive once (no-op for a zero interval or when already started).
  void start_nat_keepalive();
  bool keepalive_started() const { return keepalive_started_.load(); }

 private:
  friend asio::awaitable<void> run_nat_keepalive(std::weak_ptr<NatListenerRegistry>,
                                                 std::chrono::milliseconds,
                                                 std::shared_ptr<struct ShutdownWatch>);
  void prune_locked();
  asio::awaitable<std::variant<NatAddressSnapshot, NatGatherError>> gather_impl();

  asio::any_io_executor executor_;
  NatSettings settings_;
  std::atomic<bool> shut_down_{false};
  std::shared_ptr<struct ShutdownWatch> watch_;

  mutable std::mutex listeners_mu_;
  std::vector<NatListener> listeners_;  // guarded by listeners_mu_

  mutable std::mutex snapshot_mu_;
  std::optional<NatAddressSnapshot> snapshot_;  // guarded by snapshot_mu_

  std::atomic<bool> keepalive_started_{false};
};

// Creates a registry; the caller hands out second handles by copying the shared_ptr.
std::shared_ptr<NatListenerRegistry> new_nat_listener_registry(asio::any_io_executor executor,
                                                               NatSettings settings);

}  // namespace tarnbeck::quic
