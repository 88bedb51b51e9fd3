#include "quic-transport/udp_driver.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "core/base/parallel_for.h"

namespace tarnbeck::quic {
namespace {

constexpr auto kUdpDriverUseTuple = asio::as_tuple(asio::use_awaitable);
// Most datagrams one send batch holds (the send quantum usually allows fewer).
constexpr std::size_t kMaxBatchDatagrams = 64;
// Fewer datagrams than this in a batch are fed on the receiving thread alone: waking the
// helpers would cost more than it saves.
constexpr std::size_t kParallelFeedDatagrams = 8;
// Helper threads that join the receiving thread in feeding a batch: one fewer than the
// processors, at most three, none on a single processor.
const std::size_t kUdpDriverFeedHelpers =
    std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, 3);

asio::steady_timer::time_point deadline_of(Timestamp ts) {
  if (ts == kNever) return asio::steady_timer::time_point::max();
  const Timestamp now = now_ns();
  const auto wait = ts > now ? std::chrono::nanoseconds(ts - now) : std::chrono::nanoseconds(0);
  return std::chrono::steady_clock::now() + wait;
}

// A connection that runs on a strand of its own (see QuicEndpoint::drive_inbound_on).
bool own_strand(const ConnState& state, const QuicEndpoint& endpoint) {
  return !(state.strand == endpoint.strand());
}

// Threads of connections that run on strands of their own. They last as long as the process:
// connections still closing when the agent ends run to their end there.
constexpr std::size_t kConnectionThreads = 4;
// Batch copies for connections on strands of their own kept for reuse, per endpoint.
constexpr std::size_t kKeptCopies = 16;

}  // namespace

asio::any_io_executor connection_pool_executor() {
  // Never freed: a connection may still be closing when the process ends. At exit the threads
  // stop and are joined, so that what the libraries keep for each thread is let go; what is
  // still queued stays with the pool.
  static asio::thread_pool* const pool = [] {
    auto* threads = new asio::thread_pool(kConnectionThreads);
    std::atexit([] {
      pool->stop();
      pool->join();
    });
    return threads;
  }();
  return pool->get_executor();
}

void QuicEndpoint::publish_ids(const std::shared_ptr<ConnState>& state) {
  if (!own_strand(*state, *this)) {
    sync_ids(*state);
    return;
  }
  auto added = std::make_shared<std::vector<ConnectionId>>();
  auto retired = std::make_shared<std::vector<ConnectionId>>();
  state->core->take_id_changes(*added, *retired);
  if (added->empty() && retired->empty()) return;
  // Posted from the connection's strand in order, so a driver's last changes arrive before
  // its forget().
  asio::post(strand_, [self = shared_from_this(), state, added, retired] {
    for (auto& id : *retired) self->by_id_.erase(id);
    for (auto& id : *added) self->by_id_[id] = state;
  });
}

ConnState::ConnState(Strand s, std::unique_ptr<Connection> c, Path p)
    : strand(s),
      core(std::move(c)),
      path(std::move(p)),
      timer(s, asio::steady_timer::time_point::max()),
      kick(s, asio::steady_timer::time_point::max()),
      waiters(s, asio::steady_timer::time_point::max()) {}

void ConnState::wake() {
  dirty = true;
  kick.cancel();
}

void ConnState::arm_expiry(asio::steady_timer::time_point deadline) {
  if (deadline >= armed) return;
  armed = deadline;
  timer.expires_at(deadline);  // a wait still pending ends as cancelled and changes nothing
  timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->armed = asio::steady_timer::time_point::max();
    self->expired = true;
    self->wake();
  });
}

void ConnState::notify() { waiters.cancel(); }

asio::awaitable<void> ConnState::changed() {
  // The timer never expires (it is made so and never moved): notify() ends every wait at once.
  // Re-arming it here would end the waits of the others, who would re-arm it in turn, so two
  // waiters would wake each other without end.
  auto keep = shared_from_this();
  co_await waiters.async_wait(kUdpDriverUseTuple);
}

Error ConnState::closed_error() const {
  const auto& reason = core->close_reason();
  return reason ? *reason : Error(Errc::kCancelled, "connection closed");
}

asio::awaitable<void> drive_connection(std::shared_ptr<ConnState> state) {
  // One batch of datagrams, laid end to end; the buffers live as long as the driver.
  std::vector<std::uint8_t> buf(kMaxBatchDatagrams * kMaxDatagramSize);
  std::vector<std::uint16_t> sizes;
  sizes.reserve(kMaxBatchDatagrams);
  std::vector<ConnectionEvent> events;
  for (;;) {
    if (state->expired) {
      state->expired = false;
      const Timestamp now = now_ns();
      if (now >= state->core->expiry()) state->core->on_expiry(now);
    }
    // Send everything that is due, one burst (the congestion controller's send quantum) per
    // batch; the pacer then spaces the bursts through expiry().
    for (;;) {
      const Timestamp now = now_ns();
      const std::size_t limit = std::clamp<std::size_t>(
          state->core->send_quantum() / kMaxDatagramSize, 1, kMaxBatchDatagrams);
      sizes.clear();
      std::size_t used = 0;
      while (sizes.size() < limit) {
        const std::span<std::uint8_t> into(buf.data() + used, kMaxDatagramSize);
        const std::size_t n = state->core->next_datagram(into, now, nullptr);
        if (n == 0) break;
        sizes.push_back(static_cast<std::uint16_t>(n));
        used += n;
      }
      if (sizes.empty()) break;
      state->core->on_burst_sent(now);
      auto endpoint = state->endpoint.lock();
      if (!endpoint) break;
      auto socket = endpoint->socket();
      const bool own = own_strand(*state, *endpoint);
      const Strand socket_strand = endpoint->strand();
      endpoint.reset();
      const std::span<const std::uint8_t> bytes(buf.data(), used);
      const std::span<const std::uint16_t> lengths(sizes);
      BatchSendOutcome sent;
      if (own) {
        // The endpoint's socket is shared by its connections: one on a strand of its own sends
        // what the socket takes at once, and waits for room on the socket's strand.
        std::span<const std::uint8_t> left_bytes = bytes;
        std::span<const std::uint16_t> left = lengths;
        sent = socket->send_datagrams_now(left_bytes, left, state->path.remote);
        if (!left.empty()) {
          const auto rest = co_await on_strand(
              socket_strand, socket->send_datagrams(left_bytes, left, state->path.remote));
          sent.datagrams += rest.datagrams;
          sent.calls += rest.calls;
          if (!sent.error) sent.error = rest.error;
        }
      } else {
        sent = co_await socket->send_datagrams(bytes, lengths, state->path.remote);
      }
      state->udp_tx_datagrams += sizes.size();
      state->udp_tx_ios += sent.calls;
      if (sizes.size() < limit) break;  // nothing more was due
    }
    bool any = false;
    state->core->take_events(events);
    for (const auto& e : events) {
      any = true;
      if (e.kind == ConnectionEvent::Kind::kStreamOpened)
        state->inbound_streams.push_back(e.stream);
    }
    if (auto endpoint = state->endpoint.lock()) {
      endpoint->publish_ids(state);
      if (!state->handshake_reported && state->core->handshake_completed()) {
        state->handshake_reported = true;
        endpoint->handshake_completed(state);
      }
    }
    if (state->core->is_closed()) state->closed = true;
    if (any || state->core->is_closed()) state->notify();
    if (state->core->is_closed()) {
      if (state->dirty) {
        state->dirty = false;
        continue;  // a final CONNECTION_CLOSE may still be due
      }
      break;
    }
    if (state->dirty) {
      state->dirty = false;
      continue;
    }
    state->arm_expiry(deadline_of(state->core->expiry()));
    state->kick.expires_at(asio::steady_timer::time_point::max());
    co_await state->kick.async_wait(kUdpDriverUseTuple);
    state->dirty = false;
  }
  state->timer.cancel();
  state->finished = true;
  state->notify();
  if (auto endpoint = state->endpoint.lock()) {
    if (own_strand(*state, *endpoint)) {
      asio::post(endpoint->strand(), [endpoint, state] { endpoint->forget(state); });
    } else {
      endpoint->forget(state);
    }
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<QuicEndpoint> self) {
  ReceiveBatch batch;
  // Connections that got datagrams in this batch, each with the indices of its datagrams in
  // arrival order. Their datagrams are fed after the whole batch is routed, each connection's on
  // one thread in order, several connections at once (decryption is most of the receiving
  // work); each is then woken once, so it answers (acknowledges, sends more) once per batch
  // rather than once per datagram.
  std::vector<std::shared_ptr<ConnState>> fed;
  std::vector<std::vector<std::uint32_t>> routed;
  // Connections on strands of their own get copies of their datagrams, fed there.
  struct Copies {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, udp::endpoint>> items;
  };
  std::vector<std::shared_ptr<ConnState>> posted;
  std::vector<Copies> copies;
  // The copies' buffers come back once fed, keeping their size: a batch is up to a few MiB,
  // and new memory for each would be faulted in afresh.
  struct Spare {
    std::mutex mu;
    std::vector<Copies> kept;
  };
  auto spare = std::make_shared<Spare>();
  const auto take_copies = [&spare] {
    std::lock_guard lock(spare->mu);
    if (spare->kept.empty()) return Copies{};
    Copies c = std::move(spare->kept.back());
    spare->kept.pop_back();
    return c;
  };
  // The place of |state| in |conns| (and its entry of |per|), made when it is new: the bool.
  const auto slot = [](std::vector<std::shared_ptr<ConnState>>& conns, auto& per,
                       const std::shared_ptr<ConnState>& state) -> std::pair<std::size_t, bool> {
    if (auto at = std::find(conns.begin(), conns.end(), state); at != conns.end()) {
      return {static_cast<std::size_t>(at - conns.begin()), false};
    }
    conns.push_back(state);
    if (per.size() < conns.size()) per.emplace_back();
    return {conns.size() - 1, true};
  };
  auto socket = self->socket_;
  for (;;) {
    auto ec = co_await socket->receive_batch_for_quic(batch);
    if (ec || self->closed_) break;
    const Timestamp now = now_ns();
    const auto& datagrams = batch.datagrams();
    std::size_t feeding = 0;
    for (std::uint32_t i = 0; i < datagrams.size(); ++i) {
      const auto& [datagram, source] = datagrams[i];
      bool long_header = false;
      auto dcid =
          Connection::destination_id(datagram, Connection::kConnectionIdLength, &long_header);
      if (!dcid) continue;  // not QUIC (punch packets, strays)
      if (auto it = self->by_id_.find(*dcid); it != self->by_id_.end()) {
        const auto& state = it->second;
        if (own_strand(*state, *self)) {
          // A connection that falls behind (or a sender that floods it) must not make the
          // endpoint queue without end: UDP may lose datagrams.
          if (state->posted_datagrams.load(std::memory_order_relaxed) >=
                  self->settings_->max_posted_datagrams ||
              self->posted_total_->load(std::memory_order_relaxed) >=
                  self->settings_->max_posted_datagrams_total) {
            state->dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          state->posted_datagrams.fetch_add(1, std::memory_order_relaxed);
          self->posted_total_->fetch_add(1, std::memory_order_relaxed);
          const auto [at, added] = slot(posted, copies, state);
          if (added) copies[at] = take_copies();
          auto& c = copies[at];
          c.bytes.insert(c.bytes.end(), datagram.begin(), datagram.end());
          c.items.emplace_back(datagram.size(), source);
          continue;
        }
        ++state->udp_rx_datagrams;
        const auto [at, added] = slot(fed, routed, state);
        if (added) state->udp_rx_ios += batch.calls();
        routed[at].push_back(i);
        ++feeding;
        continue;
      }
      if (!self->accepting() || !long_header) continue;
      std::optional<ConnectionId> original_id;
      std::shared_ptr<ConnState> displaced;
      if (!self->admit_initial(datagram, source, now, original_id, displaced)) continue;
      const Path path{self->local_, source};
      auto accepted = Connection::accept(self->settings_, path, datagram, now, original_id);
      if (!accepted) continue;
      if (displaced) self->displace(displaced);
      const Strand strand =
          self->inbound_exec_ ? asio::make_strand(*self->inbound_exec_) : self->strand_;
      auto state = std::make_shared<ConnState>(strand, std::move(*accepted), path);
      state->udp_rx_datagrams = 1;
      state->udp_rx_ios = 1;
      self->count_half_open(*state, original_id.has_value());
      self->adopt(state);
      self->inbound_.push_back(state);
      self->inbound_changed_.cancel();
    }
    // Each call touches one connection alone; nothing else runs on this strand meanwhile.
    auto feed = [&](std::size_t c) {
      ConnState& state = *fed[c];
      for (const std::uint32_t i : routed[c]) {
        const auto& [datagram, source] = datagrams[i];
        state.core->on_datagram(Path{self->local_, source}, datagram, now);
      }
    };
    if (fed.size() > 1 && feeding >= kParallelFeedDatagrams) {
      for_each_index_on_kept_threads(fed.size(), kUdpDriverFeedHelpers, feed);
    } else {
      for (std::size_t c = 0; c < fed.size(); ++c) feed(c);
    }
    for (std::size_t c = 0; c < fed.size(); ++c) {
      self->sync_ids(*fed[c]);
      fed[c]->wake();
      routed[c].clear();
    }
    fed.clear();
    for (std::size_t c = 0; c < posted.size(); ++c) {
      auto job = [self = std::weak_ptr<QuicEndpoint>(self), local = self->local_, state = posted[c],
                  items = std::move(copies[c]), calls = batch.calls(), spare,
                  total = self->posted_total_]() mutable {
        const auto give_back = [&] {
          const std::size_t n = items.items.size();
          state->posted_datagrams.fetch_sub(n, std::memory_order_relaxed);
          total->fetch_sub(n, std::memory_order_relaxed);
          items.bytes.clear();
          items.items.clear();
          std::lock_guard lock(spare->mu);
          if (spare->kept.size() < kKeptCopies) spare->kept.push_back(std::move(items));
        };
        if (state->finished) {  // its driver has ended: nothing takes datagrams
          give_back();
          return;
        }
        state->udp_rx_datagrams += items.items.size();
        state->udp_rx_ios += calls;
        const Timestamp at = now_ns();
        std::size_t off = 0;
        for (const auto& [len, source] : items.items) {
          state->core->on_datagram(Path{local, source},
                                   std::span<const std::uint8_t>(items.bytes.data() + off, len),
                                   at);
          off += len;
        }
        if (auto endpoint = self.lock()) endpoint->publish_ids(state);
        state->wake();
        give_back();
      };
      asio::post(posted[c]->strand, std::move(job));
    }
    posted.clear();
    // Let the woken drivers and readers run before the next batch is taken in.
    co_await asio::post(self->strand_, asio::use_awaitable);
  }
}

QuicEndpoint::QuicEndpoint(Strand strand, std::shared_ptr<NatAwareUdpSocket> socket,
                           std::shared_ptr<const EndpointSettings> settings, bool serve)
    : strand_(strand),
      socket_(std::move(socket)),
      settings_(std::move(settings)),
      serve_(serve),
      inbound_changed_(strand, asio::steady_timer::time_point::max()) {
  udp::endpoint local;
  if (!socket_->local_addr(local)) local_ = local;
  if (gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size()) != 0) std::abort();
}

namespace {

// What the half-open caps count a source by: its address, or for IPv6 its /64 (one host's
// share of the address space).
asio::ip::address source_key(const asio::ip::address& a) {
  if (!a.is_v6()) return a;
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes);
}

// The network of a source (a key of source_key): its IPv4 /24 or IPv6 /48, what one site or
// one customer of a provider usually holds.
asio::ip::address network_key(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes);
  }
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes);
}

std::size_t places_of(const std::map<asio::ip::address, std::size_t>& by,
                      const asio::ip::address& key) {
  const auto it = by.find(key);
  return it == by.end() ? 0 : it->second;
}

}  // namespace

bool QuicEndpoint::admit_initial(std::span<const std::uint8_t> datagram,
                                 const udp::endpoint& source, Timestamp now,
                                 std::optional<ConnectionId>& original_id,
                                 std::shared_ptr<ConnState>& displace) {
  const auto kind = Connection::classify_initial(*settings_, datagram);
  if (kind == Connection::InitialKind::kUnacceptable) return false;
  if (kind == Connection::InitialKind::kRetryToken) {
    // Forged, expired, or issued to another address: the client cannot go on from it.
    original_id = Connection::retry_token_original_id(retry_secret_, datagram, source, now);
    if (!original_id) {
      ++initials_.dropped;
      return false;
    }
  } else if (half_open_count() >= settings_->retry_above_half_open) {
    // Nothing is kept: the client's next Initial brings the token back.
    std::array<std::uint8_t, kMaxDatagramSize> out;
    const std::size_t n = Connection::write_retry(out, retry_secret_, datagram, source, now);
    if (n > 0) {
      // A full socket loses it as the network could; the client sends its Initial again.
      (void)socket_->try_send_to(std::span<const std::uint8_t>(out.data(), n), source);
    }
    ++initials_.retried;
    return false;
  }
  const auto key = source_key(source.address());
  if (original_id ? admit_validated(key, displace) : has_room(unvalidated_, key)) return true;
  ++initials_.dropped;
  return false;
}

std::size_t QuicEndpoint::source_share(const HalfOpenPool& pool) const {
  // At most half of the places still free (and never more than the fixed share), so a few
  // sources cannot fill the pool: one that holds nothing yet always finds a place while any is
  // free.
  const std::size_t free =
      pool.total < settings_->max_half_open ? settings_->max_half_open - pool.total : 0;
  return std::min(settings_->max_half_open_per_source, std::max<std::size_t>(1, free / 2));
}

bool QuicEndpoint::has_room(const HalfOpenPool& pool, const asio::ip::address& key) const {
  return pool.total < settings_->max_half_open &&
         places_of(pool.by_source, key) < source_share(pool);
}

bool QuicEndpoint::admit_validated(const asio::ip::address& source,
                                   std::shared_ptr<ConnState>& displace) {
  const HalfOpenPool& pool = validated_;
  // From half full on, a source counts together with the rest of its network: many addresses of
  // one site or provider then share one source's places.
  const bool wide = 2 * pool.total >= settings_->max_half_open;
  const auto& by = wide ? pool.by_network : pool.by_source;
  const auto key_of = [wide](const asio::ip::address& s) { return wide ? network_key(s) : s; };
  const auto key = key_of(source);
  const std::size_t mine = places_of(by, key);
  const std::size_t share = source_share(pool);
  if (pool.total < settings_->max_half_open && mine < share) return true;
  // No room. The client proved its address, so it is not turned away: a source at its share
  // gives up its own oldest handshake, and with the pool full one below it takes the place of
  // the oldest handshake of the source that holds the most (its own when that is itself).
  std::size_t most = mine;
  if (mine < share) {
    for (const auto& entry : by) most = std::max(most, entry.second);
  }
  if (most == 0) return false;  // nothing held to give up (no places at all)
  for (const auto& entry : pool.by_age) {
    const auto other = key_of(*entry.second->half_open_source);
    if (most == mine ? other == key : places_of(by, other) == most) {
      displace = entry.second;
      return true;
    }
  }
  return false;
}

void QuicEndpoint::count_half_open(ConnState& state, bool validated) {
  const auto key = source_key(state.path.remote.address());
  HalfOpenPool& pool = validated ? validated_ : unvalidated_;
  ++pool.by_source[key];
  ++pool.by_network[network_key(key)];
  ++pool.total;
  ++initials_.accepted;
  state.half_open_source = key;
  state.half_open_validated = validated;
  if (validated) {
    state.half_open_order = ++half_open_admitted_;
    pool.by_age.emplace(state.half_open_order, state.shared_from_this());
  }
}

void QuicEndpoint::settle_half_open(ConnState& state) {
  if (!state.half_open_source) return;
  HalfOpenPool& pool = state.half_open_validated ? validated_ : unvalidated_;
  const auto drop_one = [](std::map<asio::ip::address, std::size_t>& by,
                           const asio::ip::address& key) {
    if (auto it = by.find(key); it != by.end() && --it->second == 0) by.erase(it);
  };
  drop_one(pool.by_source, *state.half_open_source);
  drop_one(pool.by_network, network_key(*state.half_open_source));
  if (state.half_open_validated) pool.by_age.erase(state.half_open_order);
  --pool.total;
  state.half_open_source.reset();
}

void QuicEndpoint::handshake_completed(const std::shared_ptr<ConnState>& state) {
  if (!own_strand(*state, *this)) {
    settle_half_open(*state);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), state] { self->settle_half_open(*state); });
}

QuicEndpoint::~QuicEndpoint() {
  if (socket_) socket_->close();
}

void QuicEndpoint::start() {
  spawn_detached(strand_, receive_loop(shared_from_this()), "udp receive loop");
}

void QuicEndpoint::adopt(const std::shared_ptr<ConnState>& state) {
  state->endpoint = weak_from_this();
  conns_.insert(state);
  sync_ids(*state);
  spawn_detached(state->strand, drive_connection(state), "quic connection driver");
}

void QuicEndpoint::sync_ids(ConnState& state) {
  std::vector<ConnectionId> added, retired;
  state.core->take_id_changes(added, retired);
  for (auto& id : retired) by_id_.erase(id);
  auto self = state.shared_from_this();
  for (auto& id : added) by_id_[id] = self;
}

void QuicEndpoint::forget(const std::shared_ptr<ConnState>& state) {
  settle_half_open(*state);
  conns_.erase(state);
  std::erase_if(by_id_, [&](const auto& kv) { return kv.second == state; });
  maybe_close_socket();
}

void QuicEndpoint::maybe_close_socket() {
  if ((closed_ || stopped_) && conns_.empty()) {
    closed_ = true;
    socket_->close();
  }
}

Result<std::shared_ptr<ConnState>> QuicEndpoint::connect(const udp::endpoint& remote,
                                                         std::optional<p2p::PeerId> expected,
                                                         std::uint32_t version) {
  if (closed_) return Error(Errc::kCancelled, "QUIC endpoint closed");
  if (remote.address().is_v4() != local_.address().is_v4()) {
    return Error(Errc::kInvalidInput, "remote address family differs from the endpoint's");
  }
  const Path path{local_, remote};
  EP_ASSIGN_OR_RETURN(auto core,
                      Connection::connect(settings_, path, std::move(expected), version, now_ns()));
  auto state = std::make_shared<ConnState>(strand_, std::move(core), path);
  adopt(state);
  return state;
}

asio::awaitable<std::optional<std::shared_ptr<ConnState>>> QuicEndpoint::next_inbound() {
  auto self = shared_from_this();
  for (;;) {
    if (!inbound_.empty()) {
      auto state = inbound_.front();
      inbound_.pop_front();
      co_return state;
    }
    if (!accepting() || closed_) co_return std::nullopt;
    inbound_changed_.expires_at(asio::steady_timer::time_point::max());
    co_await inbound_changed_.async_wait(kUdpDriverUseTuple);
  }
}

namespace {

void close_connection(const std::shared_ptr<ConnState>& state) {
  state->core->close(0, now_ns());
  state->wake();
}

void give_up_handshake(const std::shared_ptr<ConnState>& state) {
  if (state->core->handshake_completed()) return;  // it won the race: it is no longer half-open
  close_connection(state);
}

}  // namespace

void QuicEndpoint::displace(const std::shared_ptr<ConnState>& state) {
  settle_half_open(*state);
  ++initials_.displaced;
  std::erase(inbound_, state);  // not yet handed out: nobody waits for it
  on_connection_strand(state, give_up_handshake);
}

void QuicEndpoint::on_connection_strand(const std::shared_ptr<ConnState>& state,
                                        void (*fn)(const std::shared_ptr<ConnState>&)) {
  if (own_strand(*state, *this)) {
    asio::post(state->strand, [state, fn] { fn(state); });
  } else {
    fn(state);
  }
}

void QuicEndpoint::stop_accepting() {
  stopped_ = true;
  inbound_changed_.cancel();
  for (auto& pending : inbound_) on_connection_strand(pending, close_connection);
  inbound_.clear();
  maybe_close_socket();
}

void QuicEndpoint::close(std::uint64_t code, std::string reason) {
  stopped_ = true;
  inbound_changed_.cancel();
  inbound_.clear();
  for (const auto& state : std::set<std::shared_ptr<ConnState>>(conns_)) {
    auto closing = [state, code, reason] {
      state->core->close(code, now_ns(), reason);
      state->wake();
    };
    if (own_strand(*state, *this)) {
      asio::post(state->strand, std::move(closing));
    } else {
      closing();
    }
  }
  // The socket closes now, or once the drivers have sent their closes and ended.
  maybe_close_socket();
}

asio::awaitable<Result<void>> wait_handshake(std::shared_ptr<ConnState> state,
                                             std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(state->strand, timeout);
  auto timed_out = std::make_shared<bool>(false);
  // The timer only sets the flag and wakes the waiters.
  deadline.async_wait([timed_out, state](boost::system::error_code ec) {
    if (!ec) {
      *timed_out = true;
      state->notify();
    }
  });
  for (;;) {
    // The handshake wins when both are ready at the same time.
    if (state->core->handshake_completed()) co_return ok();
    if (state->core->is_closed()) {
      const auto& reason = state->core->close_reason();
      co_return reason ? *reason : Error(Errc::kCancelled, "connection closed");
    }
    if (*timed_out) {
      state->core->close(0, now_ns());
      state->wake();
      co_return Error(Errc::kTimeout, "Handshake with the remote timed out.");
    }
    co_await state->changed();
  }
}

// ---- the p2p-facing objects

namespace {

class QuicStream final : public p2p::Stream {
 public:
  QuicStream(std::shared_ptr<ConnState> state, std::shared_ptr<QuicEndpoint> endpoint,
             std::int64_t id)
      : state_(std::move(state)), endpoint_(std::move(endpoint)), id_(id) {}

  ~QuicStream() override {
    asio::post(state_->strand, [state = state_, id = id_] {
      state->core->stream_release(id);
      state->wake();
      state->notify();  // a read or write still waiting on the stream ends now
    });
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto op = read_impl(state_, id_, buf);
    co_return co_await on_strand(state_->strand, std::move(op));
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    auto op = write_impl(state_, id_, data);
    co_return co_await on_strand(state_->strand, std::move(op));
  }
  asio::awaitable<Result<void>> close_write() override {
    auto op = finish_impl(state_, id_);
    co_return co_await on_strand(state_->strand, std::move(op));
  }
  void reset() override {
    asio::post(state_->strand, [state = state_, id = id_] {
      state->core->stream_reset(id, 0);
      state->wake();
      state->notify();
    });
  }
  void stop_reading(std::uint64_t code) override {
    asio::post(state_->strand, [state = state_, id = id_, code] {
      state->core->stream_stop_reading(id, code);
      state->wake();
      state->notify();
    });
  }

 private:
  static asio::awaitable<Result<std::size_t>> read_impl(std::shared_ptr<ConnState> state,
                                                        std::int64_t id,
                                                        std::span<std::uint8_t> buf) {
    for (;;) {
      bool eof = false;
      auto n = state->core->stream_read(id, buf, &eof);
      if (!n) co_return std::move(n).error();
      if (*n > 0) {
        state->wake();  // flow control may have opened
        co_return *n;
      }
      if (eof) co_return std::size_t{0};
      if (state->finished) co_return state->closed_error();
      co_await state->changed();
    }
  }

  static asio::awaitable<Result<void>> write_impl(std::shared_ptr<ConnState> state, std::int64_t id,
                                                  std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      auto n = state->core->stream_write(id, data);
      if (!n) co_return std::move(n).error();
      data = data.subspan(*n);
      if (*n > 0) state->wake();
      if (data.empty()) break;
      if (state->finished) co_return state->closed_error();
      co_await state->changed();
    }
    co_return ok();
  }

  static asio::awaitable<Result<void>> finish_impl(std::shared_ptr<ConnState> state,
                                                   std::int64_t id) {
    auto r = state->core->stream_finish(id);
    state->wake();
    co_return r;
  }

  std::shared_ptr<ConnState> state_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::int64_t id_;
};

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> open_impl(
    std::shared_ptr<ConnState> state, std::shared_ptr<QuicEndpoint> endpoint) {
  auto id = state->core->open_stream();
  if (!id) co_return std::move(id).error();
  state->wake();
  co_return std::unique_ptr<p2p::Stream>(new QuicStream(state, endpoint, *id));
}

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> accept_impl(
    std::shared_ptr<ConnState> state, std::shared_ptr<QuicEndpoint> endpoint) {
  for (;;) {
    if (!state->inbound_streams.empty()) {
      const auto id = state->inbound_streams.front();
      state->inbound_streams.pop_front();
      co_return std::unique_ptr<p2p::Stream>(new QuicStream(state, endpoint, id));
    }
    if (state->core->is_closed()) {
      const auto& reason = state->core->close_reason();
      co_return reason ? *reason : Error(Errc::kCancelled, "connection closed");
    }
    co_await state->changed();
  }
}

asio::awaitable<QuicConnectionStats> stats_impl(std::shared_ptr<ConnState> state) {
  QuicConnectionStats out;
  out.conn = state->core->stats();
  out.udp_tx_datagrams = state->udp_tx_datagrams;
  out.udp_tx_ios = state->udp_tx_ios;
  out.udp_rx_datagrams = state->udp_rx_datagrams;
  out.udp_rx_ios = state->udp_rx_ios;
  co_return out;
}

asio::awaitable<Result<void>> wait_closed_impl(std::shared_ptr<ConnState> state) {
  while (!state->core->is_closed()) co_await state->changed();
  const auto& reason = state->core->close_reason();
  if (reason) co_return *reason;
  co_return ok();
}

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<ConnState> state,
                               std::shared_ptr<QuicEndpoint> endpoint, p2p::Multiaddr local,
                               p2p::Multiaddr remote)
    : state_(std::move(state)),
      endpoint_(std::move(endpoint)),
      peer_(*state_->core->remote_peer()),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

QuicConnection::~QuicConnection() { close(); }

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> QuicConnection::open_stream() {
  auto op = open_impl(state_, endpoint_);
  co_return co_await on_strand(state_->strand, std::move(op));
}

asio::awaitable<Result<std::unique_ptr<p2p::Stream>>> QuicConnection::accept_stream() {
  auto op = accept_impl(state_, endpoint_);
  co_return co_await on_strand(state_->strand, std::move(op));
}

void QuicConnection::close() { close(0, std::string()); }

void QuicConnection::close(std::uint64_t code, std::string reason) {
  asio::post(state_->strand, [state = state_, code, reason = std::move(reason)] {
    if (!state->core->is_closed()) {
      state->core->close(code, now_ns(), reason);
      state->wake();
    }
  });
}

asio::awaitable<QuicConnectionStats> QuicConnection::stats() {
  auto op = stats_impl(state_);
  co_return co_await on_strand(state_->strand, std::move(op));
}

bool QuicConnection::is_closed() const { return state_->closed.load(); }

asio::awaitable<Result<void>> QuicConnection::wait_closed() {
  auto op = wait_closed_impl(state_);
  co_return co_await on_strand(state_->strand, std::move(op));
}

}  // namespace tarnbeck::quic
