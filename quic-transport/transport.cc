#include "quic-transport/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <random>

#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"

namespace tarnbeck::quic {

namespace {

constexpr auto kTransportUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kLog[] = "tarnbeck::quic";
constexpr std::size_t kPunchPacketSize = 64;
// Socket buffers asked for: room for the bursts a fast path delivers between two reads (the
// data channel's sockets ask for the same). The system's ceiling (net.core.rmem_max, wmem_max)
// cuts the request; a refusal leaves the default.
constexpr int kSocketBufferBytes = 16 << 20;

void enlarge_buffers(udp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
}

std::string to_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(const std::uint8_t* in, std::size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t full = len / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{in[i + j]} << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t{len & 0xff} << 56;
  for (std::size_t j = 0; j < len - full; ++j) b |= std::uint64_t{in[full + j]} << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t address_digest(const udp::endpoint& ep) {
  std::vector<std::uint8_t> bytes;
  if (ep.address().is_v4()) {
    bytes.push_back(4);
    auto a = ep.address().to_v4().to_bytes();
    bytes.insert(bytes.end(), a.begin(), a.end());
  } else {
    bytes.push_back(6);
    auto a = ep.address().to_v6().to_bytes();
    bytes.insert(bytes.end(), a.begin(), a.end());
  }
  bytes.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(ep.port()));
  return siphash13(bytes.data(), bytes.size());
}

bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }

asio::ip::address loopback_of(bool v4) {
  if (v4) return asio::ip::address_v4::loopback();
  return asio::ip::address_v6::loopback();
}

}  // namespace

Error QuicTransportError::make(Kind kind, std::string detail) {
  switch (kind) {
    case Kind::kReach:
      return Error(Errc::kInvalidInput, std::move(detail));
    case Kind::kConnection:
      return Error(Errc::kProtocol, std::move(detail));
    case Kind::kIo:
      return Error(Errc::kIo, std::move(detail));
    case Kind::kHandshakeTimedOut:
      return Error(Errc::kTimeout, "Handshake with the remote timed out.");
    case Kind::kNoActiveListenerForDialAsListener:
      return Error(Errc::kUnavailable, "Tried to dial as listener without an active listener.");
    case Kind::kHolePunchInProgress:
      return Error(Errc::kUnavailable, std::move(detail));
  }
  return Error(Errc::kInternal, std::move(detail));
}

std::string QuicTransportError::hole_punch_in_progress_text(const udp::endpoint& remote) {
  return "Already punching hole for " + to_text(remote);
}

std::optional<QuicAddress> multiaddr_to_socketaddr(const p2p::Multiaddr& addr, bool draft29) {
  const auto& c = addr.components();
  if (c.size() < 3) return std::nullopt;
  QuicAddress out;
  asio::ip::address ip;
  if (c[0].protocol == p2p::Protocol::kIp4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 4);
    ip = asio::ip::address_v4(b);
  } else if (c[0].protocol == p2p::Protocol::kIp6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c[0].value.data(), 16);
    ip = asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  if (c[1].protocol != p2p::Protocol::kUdp || c[1].value.size() != 2) return std::nullopt;
  const auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[2].protocol == p2p::Protocol::kQuicV1) {
    out.version = kQuicVersion1;
  } else if (c[2].protocol == p2p::Protocol::kQuic && draft29) {
    out.version = kQuicDraft29;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 3; i < c.size(); ++i) {
    if (c[i].protocol != p2p::Protocol::kP2p) return std::nullopt;
    auto id = p2p::PeerId::from_bytes(c[i].value);
    if (!id) return std::nullopt;
    out.peer = *id;
  }
  out.socket = udp::endpoint(ip, port);
  return out;
}

p2p::Multiaddr socketaddr_to_multiaddr(const udp::endpoint& ep, std::uint32_t version) {
  std::vector<p2p::Component> c;
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    c.push_back({p2p::Protocol::kIp4, p2p::Bytes(b.begin(), b.end())});
  } else {
    auto b = ep.address().to_v6().to_bytes();
    c.push_back({p2p::Protocol::kIp6, p2p::Bytes(b.begin(), b.end())});
  }
  c.push_back({p2p::Protocol::kUdp, p2p::Bytes{static_cast<std::uint8_t>(ep.port() >> 8),
                                               static_cast<std::uint8_t>(ep.port())}});
  c.push_back({version == kQuicDraft29 ? p2p::Protocol::kQuic : p2p::Protocol::kQuicV1, {}});
  return p2p::Multiaddr(std::move(c));
}

// ---- listener state

struct GenTransport::ListenerState {
  ListenerState(Strand strand) : changed(strand, asio::steady_timer::time_point::max()) {}
  std::uint64_t id = 0;
  std::shared_ptr<QuicEndpoint> endpoint;
  udp::endpoint bound;
  std::uint32_t version = kQuicVersion1;
  std::vector<asio::ip::address> listening;
  std::deque<p2p::ListenerEvent> events;
  bool closed = false;
  bool closed_delivered = false;
  asio::steady_timer changed;

  void push(p2p::ListenerEvent e) {
    events.push_back(std::move(e));
    changed.cancel();
  }
};

// A waiting hole punch: the hand-over puts the inbound connection here.
struct GenTransport::PunchSlot {
  explicit PunchSlot(Strand strand) : changed(strand, asio::steady_timer::time_point::max()) {}
  bool done = false;  // the punch has ended; an inbound connection goes to the node instead
  std::shared_ptr<ConnState> delivered;
  std::shared_ptr<QuicEndpoint> endpoint;
  asio::steady_timer changed;
};

struct TransportOps {
  using ListenerState = GenTransport::ListenerState;
  using PunchSlot = GenTransport::PunchSlot;

  static void close_listener(GenTransport& t, const std::shared_ptr<ListenerState>& l,
                             std::optional<Error> reason) {
    if (l->closed) return;
    l->closed = true;
    l->events.clear();
    l->push(p2p::ListenerEvent{p2p::ListenerEvent::Closed{std::move(reason)}});
    l->endpoint->stop_accepting();
    std::erase(t.listeners_, l);
  }

  // Eligible listeners for |remote|; several: the one the remote address hashes to.
  static std::shared_ptr<ListenerState> eligible_listener(GenTransport& t,
                                                          const udp::endpoint& remote) {
    std::vector<std::shared_ptr<ListenerState>> candidates;
    for (const auto& l : t.listeners_) {
      if (l->closed || l->bound.address().is_v4() != remote.address().is_v4()) continue;
      if (is_loopback(remote.address()) &&
          std::none_of(l->listening.begin(), l->listening.end(), is_loopback)) {
        continue;
      }
      candidates.push_back(l);
    }
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates[0];
    return candidates[address_digest(remote) % candidates.size()];
  }

  static Result<std::shared_ptr<QuicEndpoint>> new_dialer(GenTransport& t, bool v4) {
    udp::socket socket(t.strand_);
    boost::system::error_code ec;
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    if (!ec) {
      socket.bind(udp::endpoint(v4 ? asio::ip::address(asio::ip::address_v4::any())
                                   : asio::ip::address(asio::ip::address_v6::any()),
                                0),
                  ec);
    }
    if (ec) return io_error("bind QUIC dialer socket", ec);
    enlarge_buffers(socket);
    EP_ASSIGN_OR_RETURN(auto parts, NatAwareUdpSocket::create(std::move(socket)));
    auto endpoint = std::make_shared<QuicEndpoint>(t.strand_, parts.socket, t.settings_, false);
    endpoint->start();
    return endpoint;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<GenTransport> t,
                                           std::shared_ptr<ListenerState> l) {
    for (;;) {
      auto inbound = co_await l->endpoint->next_inbound();
      if (!inbound) break;
      auto state = *inbound;
      // A waiting hole punch to this address takes the connection.
      if (auto it = t->punches_.find(state->path.remote); it != t->punches_.end()) {
        auto slot = it->second;
        t->punches_.erase(it);
        if (!slot->done) {
          slot->delivered = state;
          slot->endpoint = l->endpoint;
          slot->changed.cancel();
          continue;
        }
      }
      spawn_detached(t->strand_, handshake_inbound(t, l, state), "quic inbound handshake");
    }
    if (!l->closed) close_listener(*t, l, std::nullopt);
  }

  static asio::awaitable<void> handshake_inbound(std::shared_ptr<GenTransport> t,
                                                 std::shared_ptr<ListenerState> l,
                                                 std::shared_ptr<ConnState> state) {
    auto local = socketaddr_to_multiaddr(l->bound, l->version);
    auto send_back = socketaddr_to_multiaddr(state->path.remote, l->version);
    auto done = co_await wait_handshake(state, t->settings_->handshake_timeout);
    if (l->closed) co_return;
    if (!done) {
      l->push(p2p::ListenerEvent{
          p2p::ListenerEvent::IncomingError{local, send_back, std::move(done).error()}});
      co_return;
    }
    auto conn = std::make_shared<QuicConnection>(state, l->endpoint, local, send_back);
    l->push(p2p::ListenerEvent{p2p::ListenerEvent::Incoming{
        p2p::TransportConnection(std::shared_ptr<p2p::MuxedConnection>(conn)), local, send_back}});
  }

  static asio::awaitable<Result<std::unique_ptr<p2p::Listener>>> listen(
      std::shared_ptr<GenTransport> t, p2p::Multiaddr addr);

  static asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial(
      std::shared_ptr<GenTransport> t, p2p::Multiaddr addr, std::optional<p2p::PeerId> expected,
      DialOptions options);

  static asio::awaitable<Result<std::shared_ptr<QuicConnection>>> hole_punch(
      std::shared_ptr<GenTransport> t, p2p::Multiaddr addr, QuicAddress target);
};

namespace {

class QuicListener final : public p2p::Listener {
 public:
  QuicListener(std::shared_ptr<GenTransport> t, std::shared_ptr<GenTransport::ListenerState> l,
               Strand strand)
      : transport_(std::move(t)), state_(std::move(l)), strand_(strand) {}
  ~QuicListener() override { close(); }

  asio::awaitable<p2p::ListenerEvent> next_event() override {
    auto op = next_impl(state_);
    co_return co_await on_strand(strand_, std::move(op));
  }
  void close() override {
    asio::post(strand_,
               [t = transport_, l = state_] { TransportOps::close_listener(*t, l, std::nullopt); });
  }

 private:
  static asio::awaitable<p2p::ListenerEvent> next_impl(
      std::shared_ptr<GenTransport::ListenerState> l) {
    for (;;) {
      if (!l->events.empty()) {
        auto e = std::move(l->events.front());
        l->events.pop_front();
        if (std::holds_alternative<p2p::ListenerEvent::Closed>(e.event)) {
          l->closed_delivered = true;
        }
        co_return e;
      }
      if (l->closed_delivered) co_return p2p::ListenerEvent{p2p::ListenerEvent::Closed{}};
      l->changed.expires_at(asio::steady_timer::time_point::max());
      co_await l->changed.async_wait(kTransportUseTuple);
    }
  }

  std::shared_ptr<GenTransport> transport_;
  std::shared_ptr<GenTransport::ListenerState> state_;
  Strand strand_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<p2p::Listener>>> TransportOps::listen(
    std::shared_ptr<GenTransport> t, p2p::Multiaddr addr) {
  auto target = multiaddr_to_socketaddr(addr, t->draft29_);
  if (!target) co_return Error(Errc::kInvalidInput, "unsupported address: " + addr.to_string());
  const bool v4 = target->socket.address().is_v4();
  udp::socket socket(t->strand_);
  boost::system::error_code ec;
  socket.open(v4 ? udp::v4() : udp::v6(), ec);
  if (!ec && !v4) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(target->socket, ec);
  if (ec) co_return io_error("listen on " + addr.to_string(), ec);
  enlarge_buffers(socket);
  auto parts = NatAwareUdpSocket::create(std::move(socket));
  if (!parts) co_return std::move(parts).error();
  t->registry_->register_nat_listener(parts->weak, parts->pending);
  auto endpoint = std::make_shared<QuicEndpoint>(t->strand_, parts->socket, t->settings_, true);
  auto l = std::make_shared<ListenerState>(t->strand_);
  l->id = t->next_listener_id_++;
  l->endpoint = endpoint;
  l->bound = endpoint->local_endpoint();
  l->version = target->version;
  if (l->bound.address().is_unspecified()) {
    // Bound to every interface, loopback among them.
    l->listening.push_back(loopback_of(v4));
  } else {
    l->listening.push_back(l->bound.address());
  }
  l->push(p2p::ListenerEvent{
      p2p::ListenerEvent::NewAddress{socketaddr_to_multiaddr(l->bound, l->version)}});
  endpoint->start();
  t->listeners_.push_back(l);
  spawn_detached(t->strand_, accept_loop(t, l), "quic accept loop");
  // New outbound connections of this family now leave from the listener's port.
  if (auto it = t->dialers_.find(v4); it != t->dialers_.end()) {
    it->second->stop_accepting();
    t->dialers_.erase(it);
  }
  co_return std::unique_ptr<p2p::Listener>(new QuicListener(t, l, t->strand_));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> TransportOps::dial(
    std::shared_ptr<GenTransport> t, p2p::Multiaddr addr, std::optional<p2p::PeerId> expected,
    DialOptions options) {
  auto target = multiaddr_to_socketaddr(addr, t->draft29_);
  if (!target || target->socket.port() == 0 || target->socket.address().is_unspecified()) {
    co_return Error(Errc::kInvalidInput, "unsupported address: " + addr.to_string());
  }
  if (options.role == DialOptions::Role::kListener &&
      options.port_use == DialOptions::PortUse::kNew) {
    auto punch = hole_punch(t, addr, *target);
    co_return co_await std::move(punch);
  }
  if (!expected) expected = target->peer;
  const bool v4 = target->socket.address().is_v4();
  std::shared_ptr<QuicEndpoint> endpoint;
  bool fresh = false;
  if (options.port_use == DialOptions::PortUse::kReuse) {
    if (auto l = eligible_listener(*t, target->socket)) {
      endpoint = l->endpoint;
    } else if (auto it = t->dialers_.find(v4); it != t->dialers_.end() && !it->second->closed()) {
      endpoint = it->second;
    } else {
      auto made = new_dialer(*t, v4);
      if (!made) co_return std::move(made).error();
      endpoint = *made;
      t->dialers_[v4] = endpoint;
    }
  } else {
    auto made = new_dialer(*t, v4);
    if (!made) co_return std::move(made).error();
    endpoint = *made;
    fresh = true;
  }
  auto state = endpoint->connect(target->socket, expected, target->version);
  // Dialer endpoints serve nothing and close once their last connection has ended, so an idle
  // transport holds no socket open; a later dial makes a new one.
  if (fresh || !endpoint->accepting()) endpoint->stop_accepting();
  if (!state) {
    co_return QuicTransportError::make(QuicTransportError::Kind::kReach, state.error().message);
  }
  auto done = co_await wait_handshake(*state, t->settings_->handshake_timeout);
  if (!done) co_return std::move(done).error();
  auto local = socketaddr_to_multiaddr(endpoint->local_endpoint(), target->version);
  auto remote = socketaddr_to_multiaddr(target->socket, target->version);
  co_return std::make_shared<QuicConnection>(*state, endpoint, local, remote);
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> TransportOps::hole_punch(
    std::shared_ptr<GenTransport> t, p2p::Multiaddr addr, QuicAddress target) {
  if (!target.peer)
    co_return Error(Errc::kInvalidInput, "unsupported address: " + addr.to_string());
  const udp::endpoint remote = target.socket;
  auto listener = eligible_listener(*t, remote);
  if (!listener) {
    co_return QuicTransportError::make(
        QuicTransportError::Kind::kNoActiveListenerForDialAsListener);
  }
  EP_LOG_DEBUG(kLog, "Preparing for hole-punch from {}", addr.to_string());
  if (auto it = t->punches_.find(remote); it != t->punches_.end() && !it->second->done) {
    auto text = QuicTransportError::hole_punch_in_progress_text(remote);
    EP_LOG_DEBUG(kLog, "{}", text);
    co_return QuicTransportError::make(QuicTransportError::Kind::kHolePunchInProgress, text);
  }
  auto slot = std::make_shared<PunchSlot>(t->strand_);
  t->punches_[remote] = slot;
  // However the punch ends (its caller giving up included), its address is free again: the
  // next punch may take it and an inbound connection from it goes to the node.
  struct MarkDone {
    PunchSlot& slot;
    ~MarkDone() { slot.done = true; }
  } mark_done{*slot};

  auto socket = listener->endpoint->socket();
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pause_ms(10, 200);
  const auto deadline = std::chrono::steady_clock::now() + t->settings_->handshake_timeout;
  std::array<std::uint8_t, kPunchPacketSize> packet;
  for (;;) {
    if (slot->delivered) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      slot->done = true;
      co_return QuicTransportError::make(QuicTransportError::Kind::kHandshakeTimedOut);
    }
    for (auto& b : packet) b = static_cast<std::uint8_t>(byte(rng));
    EP_LOG_TRACE(kLog, "Sending random UDP packet to {}", to_text(remote));
    const std::span<const std::uint8_t> packet_bytes(packet);
    if (auto ec = co_await socket->send_to(packet_bytes, remote)) {
      slot->done = true;
      co_return QuicTransportError::make(QuicTransportError::Kind::kIo, ec.message());
    }
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms(rng));
    slot->changed.expires_at(std::min(next, deadline));
    co_await slot->changed.async_wait(kTransportUseTuple);
    if (slot->delivered) break;
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return Error(Errc::kCancelled, "hole punch to " + to_text(remote) + " given up");
    }
  }
  slot->done = true;
  auto state = slot->delivered;
  auto endpoint = slot->endpoint;
  auto done = co_await wait_handshake(state, t->settings_->handshake_timeout);
  if (!done) co_return std::move(done).error();
  auto local = socketaddr_to_multiaddr(endpoint->local_endpoint(), target.version);
  auto remote_addr = socketaddr_to_multiaddr(remote, target.version);
  auto conn = std::make_shared<QuicConnection>(state, endpoint, local, remote_addr);
  if (conn->remote_peer() != *target.peer) {
    // Whoever reached the punched port is not the peer the offer named: the connection is
    // closed before any stream runs on it, and the punch fails like any other attempt.
    EP_LOG_WARN(kLog,
                "expected inbound connection from socket_address to resolve to peer but got "
                "inbound peer peer={} inbound_peer={} socket_address={}",
                target.peer->to_base58(), conn->remote_peer().to_base58(), to_text(remote));
    conn->close();
    co_return QuicTransportError::make(QuicTransportError::Kind::kConnection,
                                       "hole punch to " + to_text(remote) + " reached peer " +
                                           conn->remote_peer().to_base58() + " instead of " +
                                           target.peer->to_base58());
  }
  co_return conn;
}

GenTransport::GenTransport(Strand strand, std::shared_ptr<const EndpointSettings> settings,
                           bool draft29, std::shared_ptr<NatListenerRegistry> registry)
    : strand_(strand),
      settings_(std::move(settings)),
      draft29_(draft29),
      registry_(std::move(registry)) {}

GenTransport::Created GenTransport::create(asio::any_io_executor executor,
                                           QuicTransportConfig config, NatSettings nat) {
  Strand strand = asio::make_strand(executor);
  const bool draft29 = config.support_draft_29;
  auto settings = new_quic_config(std::move(config));
  auto registry = new_nat_listener_registry(strand, std::move(nat));
  std::shared_ptr<GenTransport> t(new GenTransport(strand, settings, draft29, registry));
  return Created{t, registry};
}

GenTransport::~GenTransport() {
  // Listeners and connections hold the transport alive; only dialer endpoints are left.
  for (auto& [v4, endpoint] : dialers_) {
    asio::post(strand_, [ep = endpoint] { ep->stop_accepting(); });
  }
}

bool GenTransport::handles(const p2p::Multiaddr& addr) const {
  return multiaddr_to_socketaddr(addr, draft29_).has_value();
}

asio::awaitable<Result<std::unique_ptr<p2p::Listener>>> GenTransport::listen(
    const p2p::Multiaddr& addr) {
  auto op = TransportOps::listen(shared_from_this(), addr);
  co_return co_await on_strand(strand_, std::move(op));
}

asio::awaitable<Result<p2p::TransportConnection>> GenTransport::dial(
    const p2p::Multiaddr& addr, std::optional<p2p::PeerId> expected) {
  auto op = TransportOps::dial(shared_from_this(), addr, std::move(expected), DialOptions{});
  auto conn = co_await on_strand(strand_, std::move(op));
  if (!conn) co_return std::move(conn).error();
  co_return p2p::TransportConnection(std::shared_ptr<p2p::MuxedConnection>(*conn));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> GenTransport::dial_with(
    const p2p::Multiaddr& addr, std::optional<p2p::PeerId> expected, DialOptions options) {
  auto op = TransportOps::dial(shared_from_this(), addr, std::move(expected), options);
  co_return co_await on_strand(strand_, std::move(op));
}

}  // namespace tarnbeck::quic
