/*
 * Gathers the public addresses of the registered QUIC sockets by STUN and keeps their NAT mappings
 * open. A gathering takes the live listeners, resolves the server names, runs one transaction per
 * matching listener and server, and stores the sorted answers as a snapshot. The first success
 * starts one keep-alive task, which at each tick copies the snapshot and listeners and sends an
 * indication for each observation from the socket that made it. Shutdown sets a flag and sends a
 * message, and destruction closes the same channel, so either one ends the task.
 */
#include "quic-transport/nat_listener_registry.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <tuple>

#include "core/base/async/on_strand.h"
#include "core/base/async/resolve_within.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/host_port.h"
#include "quic-transport/join_all.h"

namespace tarnbeck::quic {

// The shutdown signal's receiving side for the keep-alive: a message means "shut down", a
// closed channel means the registry (the sending side) is gone.
struct ShutdownWatch {
  // Room for one message means a shutdown sent while nobody is receiving is kept, and a keep-alive
  // that starts or returns to its wait later still finds it.
  explicit ShutdownWatch(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

auto addr_key(const udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) {
    return std::tuple(0, a.to_v4().to_uint(), std::array<unsigned char, 16>{}, e.port(), 0ul);
  }
  const auto v6 = a.to_v6();
  return std::tuple(1, 0u, v6.to_bytes(), e.port(), static_cast<unsigned long>(v6.scope_id()));
}

// Every failure, be it a malformed text, no result in time or a resolver error, gives an empty
// list, so one bad name cannot fail the gathering. The text is taken by value because the
// coroutine outlives the statement that creates it.
asio::awaitable<std::vector<udp::endpoint>> resolve_server(std::string server,
                                                           std::chrono::milliseconds timeout) {
  std::vector<udp::endpoint> out;
  std::string host, port;
  if (!split_host_port(server, host, port)) co_return out;
  auto got = co_await resolve_udp_within(host, port, timeout);
  if (!got) co_return out;
  auto& [ec, results] = *got;
  if (ec) co_return out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

// One finished transaction. |mapped| is empty when it failed, and the time then stays 0.
struct TransactionOutcome {
  udp::endpoint base;
  udp::endpoint server;
  std::optional<udp::endpoint> mapped;
  std::uint64_t observed_at_ms = 0;
};

// Takes the listener by value, so the pending table stays alive through the wait while the socket
// is still held weakly.
asio::awaitable<TransactionOutcome> transact_one(NatListener listener, udp::endpoint base,
                                                 udp::endpoint server,
                                                 std::chrono::milliseconds timeout) {
  TransactionOutcome out{base, server, std::nullopt, 0};
  auto got = co_await stun_transact(listener.socket, listener.pending, server, timeout);
  if (auto* mapped = std::get_if<udp::endpoint>(&got)) {
    out.mapped = *mapped;
    out.observed_at_ms = unix_time_ms();
  }
  co_return out;
}

}  // namespace

NatSettings default_stun_servers() {
  NatSettings s;
  s.stun_servers = {"stun.cloudflare.com:3478", "stun.l.google.com:19302",
                    "stun1.l.google.com:19302"};
  return s;
}

NatSettings nat_settings_from_env(const config::EnvLookup& env) {
  NatSettings s = default_stun_servers();
  auto raw = env ? env("TARNBECK_STUN_SERVERS") : std::nullopt;
  if (!raw) return s;
  // The defaults are dropped as soon as the variable exists, so a value without usable items
  // leaves an empty list. "a:1,,b:2 ," gives "a:1", then an empty item that is skipped, then
  // "b:2"; the last comma leaves nothing and the loop ends.
  s.stun_servers.clear();
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = config::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) s.stun_servers.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

bool socket_addr_less(const udp::endpoint& a, const udp::endpoint& b) {
  return addr_key(a) < addr_key(b);
}

bool observation_less(const ReflexiveObservation& a, const ReflexiveObservation& b) {
  if (a.base != b.base) return socket_addr_less(a.base, b.base);
  if (a.server != b.server) return socket_addr_less(a.server, b.server);
  return socket_addr_less(a.mapped, b.mapped);
}

std::string_view nat_gather_error_text(NatGatherError e) {
  switch (e) {
    case NatGatherError::kNoActiveListener:
      return "no active QUIC listener is available";
    case NatGatherError::kNoServerForFamily:
      return "no STUN server resolved for the listener address family";
    case NatGatherError::kAllBindingsFailed:
      return "all STUN binding requests failed";
    case NatGatherError::kShutDown:
      return "NAT traversal has been shut down";
  }
  return "NAT gathering failed";
}

NatAddressSnapshot next_address_snapshot(const std::optional<NatAddressSnapshot>& previous,
                                         std::vector<ReflexiveObservation> gathered) {
  // Sorting first lets the sets be compared position by position, which relies on the previous
  // snapshot being sorted as well.
  std::stable_sort(gathered.begin(), gathered.end(), observation_less);
  NatAddressSnapshot next;
  if (!previous) {
    next.generation = 1;
  } else {
    const auto& old = previous->observations;
    const bool same = old.size() == gathered.size() &&
                      std::equal(old.begin(), old.end(), gathered.begin(),
                                 [](const auto& a, const auto& b) { return a.same_as(b); });
    // With generation 4, the same two observations in another order keep 4 and one changed mapped
    // port gives 5. At the maximum it stays, as adding one would wrap to 0. The new records
    // replace the old ones even for an equal set, so their times are fresh.
    next.generation = same || previous->generation == std::numeric_limits<std::uint64_t>::max()
                          ? previous->generation
                          : previous->generation + 1;
  }
  next.observations = std::move(gathered);
  return next;
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Checked before the conversion to unsigned, which would turn a negative count into a huge time.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_time_ms() { return unix_time_ms(std::chrono::system_clock::now()); }

boost::system::error_code NatListener::local_addr(udp::endpoint& out) const {
  // The temporary strong handle keeps the socket from being destroyed during the call.
  auto s = socket.lock();
  if (!s) return asio::error::not_connected;
  return s->local_addr(out);
}

NatListenerRegistry::NatListenerRegistry(asio::any_io_executor executor, NatSettings settings)
    : executor_(executor),
      settings_(std::move(settings)),
      watch_(std::make_shared<ShutdownWatch>(executor)) {}

// Wakes a waiting keep-alive, which holds the channel by its own shared handle and so can still
// use it afterwards.
NatListenerRegistry::~NatListenerRegistry() { watch_->channel.close(); }

std::shared_ptr<NatListenerRegistry> new_nat_listener_registry(asio::any_io_executor executor,
                                                               NatSettings settings) {
  return std::make_shared<NatListenerRegistry>(executor, std::move(settings));
}

// The caller must hold listeners_mu_. An entry goes when its address can no longer be read,
// whatever the error.
void NatListenerRegistry::prune_locked() {
  std::erase_if(listeners_, [](const NatListener& l) {
    udp::endpoint ignored;
    return static_cast<bool>(l.local_addr(ignored));
  });
}

void NatListenerRegistry::register_nat_listener(std::weak_ptr<NatAwareUdpSocket> socket,
                                                std::shared_ptr<PendingStunTable> pending) {
  NatListener entry{std::move(socket), std::move(pending)};
  udp::endpoint addr;
  if (entry.local_addr(addr)) return;
  std::lock_guard lock(listeners_mu_);
  // Pruning, comparing and appending happen under one lock, so two registrations of the same
  // address cannot both get in. A dead entry does not block a new socket that reuses its port.
  prune_locked();
  for (const auto& l : listeners_) {
    udp::endpoint other;
    if (!l.local_addr(other) && other == addr) return;
  }
  listeners_.push_back(std::move(entry));
}

std::vector<NatListener> NatListenerRegistry::nat_listeners() {
  std::lock_guard lock(listeners_mu_);
  prune_locked();
  return listeners_;
}

std::optional<udp::endpoint> NatListenerRegistry::select_nat_listener() {
  for (const auto& l : nat_listeners()) {
    udp::endpoint addr;
    // The address is read again because a socket may have gone since the list was copied; the next
    // entry is then tried.
    if (!l.local_addr(addr)) return addr;
  }
  return std::nullopt;
}

void NatListenerRegistry::shutdown_nat_traversal() {
  // The flag is set before the message, so a task woken by it already sees the shutdown. On a
  // repeated call the channel may be full, and the refused send loses nothing because one message
  // is enough.
  shut_down_.store(true);
  watch_->channel.try_send(boost::system::error_code{});
  std::lock_guard lock(listeners_mu_);
  listeners_.clear();
}

std::optional<NatAddressSnapshot> NatListenerRegistry::address_snapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

asio::awaitable<std::variant<NatAddressSnapshot, NatGatherError>>
NatListenerRegistry::gather_reflexive_addrs() {
  // The sockets belong to the registry's executor (the transport's strand): run there.
  auto op = gather_impl();
  co_return co_await on_strand(executor_, std::move(op));
}

asio::awaitable<std::variant<NatAddressSnapshot, NatGatherError>>
NatListenerRegistry::gather_impl() {
  using Out = std::variant<NatAddressSnapshot, NatGatherError>;
  // Keeps the registry alive across the waits below, even if every other holder lets go.
  auto self = shared_from_this();
  // Tested before the list, because shutdown also empties the list and the caller would otherwise
  // be told that no listener is active.
  if (is_nat_shut_down()) co_return Out(NatGatherError::kShutDown);
  auto list = nat_listeners();
  if (list.empty()) co_return Out(NatGatherError::kNoActiveListener);

  std::vector<asio::awaitable<std::vector<udp::endpoint>>> lookups;
  for (const auto& server : settings_.stun_servers) {
    lookups.push_back(resolve_server(server, settings_.stun_timeout));
  }
  // The lookups run together, so three slow names cost about one timeout and not three. With no
  // configured servers this returns at once and the next check reports the error.
  auto resolved_lists = co_await detail::join_all(std::move(lookups));
  std::vector<udp::endpoint> servers;
  for (auto& l : resolved_lists) servers.insert(servers.end(), l.begin(), l.end());
  // Sorting puts equal addresses side by side for unique, so two names for one address lead to one
  // transaction per listener.
  std::sort(servers.begin(), servers.end(), socket_addr_less);
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  if (servers.empty()) co_return Out(NatGatherError::kNoServerForFamily);

  std::vector<asio::awaitable<TransactionOutcome>> transactions;
  for (const auto& listener : list) {
    udp::endpoint base;
    if (listener.local_addr(base)) continue;
    for (const auto& server : servers) {
      // Two IPv4 listeners with three IPv4 servers and one IPv6 server make six transactions; the
      // IPv6 server is passed over.
      if (server.address().is_v4() != base.address().is_v4()) continue;
      transactions.push_back(transact_one(listener, base, server, settings_.stun_timeout));
    }
  }
  if (transactions.empty()) co_return Out(NatGatherError::kNoServerForFamily);
  auto outcomes = co_await detail::join_all(std::move(transactions));

  std::vector<ReflexiveObservation> observations;
  for (const auto& o : outcomes) {
    if (o.mapped) observations.push_back({o.base, o.server, *o.mapped, o.observed_at_ms});
  }
  // Returns before the snapshot is touched, so a failed gathering leaves the earlier addresses and
  // generation in place.
  if (observations.empty()) co_return Out(NatGatherError::kAllBindingsFailed);
  std::stable_sort(observations.begin(), observations.end(), observation_less);
  observations.erase(std::unique(observations.begin(), observations.end(),
                                 [](const auto& a, const auto& b) { return a.same_as(b); }),
                     observations.end());

  NatAddressSnapshot stored;
  {
    std::lock_guard lock(snapshot_mu_);
    snapshot_ = next_address_snapshot(snapshot_, std::move(observations));
    // Copied under the same lock, so the caller gets what this gathering stored even if another
    // one replaces it right after.
    stored = *snapshot_;
  }
  start_nat_keepalive();
  co_return Out(std::move(stored));
}

// The interval must be positive, which start_nat_keepalive checks. The first pass comes one full
// interval after the start.
asio::awaitable<void> run_nat_keepalive(std::weak_ptr<NatListenerRegistry> weak,
                                        std::chrono::milliseconds interval,
                                        std::shared_ptr<ShutdownWatch> watch) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    // An absolute time keeps the rhythm: with 15 s the passes are due at 15, 30 and 45 s even if
    // one of them takes 2 s to send.
    tick.expires_at(next);
    auto stop = watch->channel.async_receive(kUseTuple);
    auto ticked = tick.async_wait(kUseTuple);
    auto race = select(std::move(stop), std::move(ticked));
    auto got = co_await std::move(race);
    if (got.index() == 0) {
      // A message is the shutdown; a closed channel means the registry is gone.
      co_return;
    }
    // Missed ticks come at once, one after another.
    next += interval;

    std::vector<ReflexiveObservation> observations;
    std::vector<NatListener> listeners;
    {
      // The strong handle lives for this block alone, so the sends below do not keep the registry
      // alive. It is declared before the lock guards, hence the mutex is released before what may
      // be the last handle.
      auto registry = weak.lock();
      if (!registry) co_return;
      if (registry->is_nat_shut_down()) co_return;
      {
        std::lock_guard lock(registry->snapshot_mu_);
        if (registry->snapshot_) observations = registry->snapshot_->observations;
      }
      std::lock_guard lock(registry->listeners_mu_);
      listeners = registry->listeners_;
    }
    for (const auto& obs : observations) {
      for (const auto& listener : listeners) {
        udp::endpoint local;
        // The indication must leave from the socket that made the observation, since the mapping
        // belongs to that local address. Dead sockets are skipped here because the copied list was
        // not pruned.
        if (listener.local_addr(local) || local != obs.base) continue;
        if (auto socket = listener.socket.lock()) {
          (void)co_await socket->send_binding_indication(obs.server);
        }
        break;
      }
    }
  }
}

void NatListenerRegistry::start_nat_keepalive() {
  if (settings_.keepalive_interval.count() <= 0) return;
  // exchange returns the old value, so just one of several callers spawns the task. A zero
  // interval returns earlier and leaves the flag false.
  if (keepalive_started_.exchange(true)) return;
  spawn_detached(executor_,
                 run_nat_keepalive(weak_from_this(), settings_.keepalive_interval, watch_),
                 "NAT keep-alive");
}

}  // namespace tarnbeck::quic
