/*
 * Runs both sides of the identify exchange on top of a shared swarm. Observers start one coroutine
 * per connection, which opens a stream, reads and checks the remote's record, feeds its addresses
 * to the swarm and then waits on a timer before asking again. The stream handlers answer the
 * remote's questions and take in its pushes, and results of all these paths reach the owner
 * through one event sink. The timer map is the shared state: an entry means the connection is
 * still open, and removing it is what ends that connection's loop.
 */
#include "core/p2p/identify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/spawn.h"
#include "core/base/version.h"
#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {
namespace {

Error bad(std::string msg) { return Error(Errc::kProtocol, "identify: " + std::move(msg)); }

// Reads the length one byte at a time, because its size is unknown until a byte without the
// continuation bit arrives and reading further would take bytes of the body. The bytes AC 02, for
// example, give 300 after two reads. An error or early end of the stream is passed on from
// read_exact.
asio::awaitable<Result<Bytes>> read_length_prefixed(Stream& s, std::size_t limit) {
  std::uint8_t head[kMaxVarintBytes];
  std::size_t have = 0;
  std::uint64_t len = 0;
  for (;;) {
    // Tested before a fourth byte is read. Three bytes carry 21 bits, while the 65536-byte limit
    // needs 17, so no permitted length is cut off.
    if (have == 3)
      co_return bad("message too large");  // three varint bytes exceed any allowed length
    auto r = co_await read_exact(s, std::span<std::uint8_t>(head + have, 1));
    if (!r) co_return std::move(r).error();
    ++have;
    auto v = decode_uvarint_prefix(ByteView(head, have));
    if (v.status == VarintStatus::kInvalid) co_return bad("malformed length");
    if (v.status == VarintStatus::kOk) {
      len = v.value;
      break;
    }
  }
  // Must come before the allocation, since three bytes can still announce up to 2097151. A length
  // equal to the limit is accepted.
  if (len > limit) co_return bad("message too large");
  Bytes body(static_cast<std::size_t>(len));
  auto r = co_await read_exact(s, body);
  if (!r) co_return std::move(r).error();
  co_return body;
}

}  // namespace

// The field numbers are the wire format and must agree with the switch in decode_identify. An
// absent key or observed address is left out of the message altogether.
Bytes encode_identify(const IdentifyInfo& info) {
  ProtoWriter w;
  if (info.public_key) w.add_bytes(1, encode_public_key(*info.public_key));
  for (const auto& a : info.listen_addrs) w.add_bytes(2, a.to_bytes());
  for (const auto& p : info.protocols) w.add_string(3, p);
  if (info.observed_addr) w.add_bytes(4, info.observed_addr->to_bytes());
  w.add_string(5, info.protocol_version);
  w.add_string(6, info.agent_version);
  return std::move(w).take();
}

// Fields may come in any order. The repeated ones, addresses and protocols, accumulate; for the
// others a later occurrence replaces an earlier one. The size is tested here too, for callers that
// did not read the message through the length prefix.
Result<IdentifyInfo> decode_identify(ByteView encoded) {
  if (encoded.size() > kMaxIdentifyMessage) return bad("message too large");
  IdentifyInfo info;
  std::size_t addrs_seen = 0;
  ProtoReader r(encoded);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return bad("malformed message: " + f.error().message);
    // Every field used here is length-delimited, so a known number with another wire type is
    // skipped like an unknown field.
    if (f->type != WireType::kLengthDelimited) continue;
    switch (f->number) {
      case 1: {
        auto key = decode_public_key(f->bytes);
        if (!key) return bad("public key: " + key.error().message);
        info.public_key = std::move(*key);
        break;
      }
      case 2: {
        // Counted before parsing, so addresses that are dropped below use up the allowance as
        // well: the 65th entry is refused even if none of the first 64 could be parsed.
        if (++addrs_seen > kMaxIdentifyListenAddrs) return bad("too many listen addresses");
        // Addresses of kinds this stack does not speak (host names, websockets, ...) are left out.
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      }
      case 3:
        if (info.protocols.size() >= kMaxIdentifyProtocols) return bad("too many protocols");
        info.protocols.emplace_back(as_chars(f->bytes));
        break;
      case 4:
        // An address that does not parse leaves the field as it was and does not fail the message.
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.observed_addr = std::move(*a);
        break;
      case 5:
        info.protocol_version.assign(as_chars(f->bytes));
        break;
      case 6:
        info.agent_version.assign(as_chars(f->bytes));
        break;
      default:
        break;
    }
  }
  return info;
}

std::string build_agent_version() { return "tarnbeck-agent/" + std::string(build_id()); }

std::shared_ptr<Identify> Identify::create(std::shared_ptr<Swarm> swarm,
                                           const Ed25519KeyPair& identity, IdentifyConfig config) {
  auto self = std::make_shared<Identify>(swarm, identity.public_key(), std::move(config));
  // The swarm stores the callbacks below and Identify holds the swarm, so a strong capture would
  // form a cycle and neither would be freed. Each callback locks the weak pointer when it runs.
  std::weak_ptr<Identify> weak = self;
  swarm->set_stream_handler(std::string(kIdentifyProtocol),
                            [weak](NegotiatedStream ns) -> asio::awaitable<void> {
                              // The lambda is not a coroutine itself. It hands the locked pointer
                              // and the stream to a static one as by-value parameters, so the
                              // running coroutine does not depend on the lambda's captures.
                              return serve(weak.lock(), std::move(ns));
                            });
  swarm->set_stream_handler(std::string(kIdentifyPushProtocol),
                            [weak](NegotiatedStream ns) -> asio::awaitable<void> {
                              return serve_push(weak.lock(), std::move(ns));
                            });
  ConnectionObserver obs;
  obs.established = [weak](ConnectionId id, const PeerId& peer, const Multiaddr&) {
    auto self = weak.lock();
    if (!self) return;
    auto timer = std::make_shared<asio::steady_timer>(self->swarm_->executor());
    // Stored before the coroutine is spawned, because the loop takes a missing entry to mean that
    // the connection has closed.
    self->timers_[id] = timer;
    spawn_detached(self->swarm_->executor(), run_for_connection(self, id, peer, timer), "identify");
  };
  obs.closed = [weak](ConnectionId id, const PeerId&) {
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->timers_.find(id); it != self->timers_.end()) {
      // Both steps are needed: cancel wakes a loop that is waiting on the timer, and the erase
      // stops one that is still busy in identify_once, where there is no wait to cancel.
      it->second->cancel();
      self->timers_.erase(it);
    }
  };
  swarm->add_connection_observer(std::move(obs));
  return self;
}

// Builds the record afresh from the swarm's current state. |observed| is the address this node
// sees the remote at, so the result is specific to one connection.
IdentifyInfo Identify::own_info(const Multiaddr& observed) const {
  IdentifyInfo info;
  info.public_key = key_;
  if (!config_.hide_listen_addrs) {
    info.listen_addrs = swarm_->listen_addrs();
    if (config_.announced_listen_addrs) {
      info.listen_addrs = config_.announced_listen_addrs(info.listen_addrs);
    }
    // Skips external addresses already in the list: announced A, B and external B, C give A, B, C.
    // Hiding the listen addresses leaves these out too.
    for (const auto& a : swarm_->external_addresses())
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) ==
          info.listen_addrs.end())
        info.listen_addrs.push_back(a);
  }
  info.protocols = swarm_->protocols();
  info.observed_addr = observed;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  return info;
}

asio::awaitable<void> Identify::emit(IdentifyEvent e) {
  if (sink_) co_await sink_(std::move(e));
}

asio::awaitable<Result<IdentifyInfo>> Identify::read_and_check(Stream& s, const PeerId& peer) {
  auto body = co_await read_length_prefixed(s, kMaxIdentifyMessage);
  if (!body) co_return std::move(body).error();
  auto info = decode_identify(*body);
  if (!info) co_return std::move(info).error();
  // |peer| is the id the caller already holds for the connection. On a mismatch the whole record
  // is refused, so none of its addresses reach the swarm.
  if (info->public_key && PeerId::from_public_key(*info->public_key) != peer) {
    co_return bad("public key does not match the connection's peer id");
  }
  co_return std::move(*info);
}

// Asks at once, then after each interval. A failure is emitted as an event and does not end the
// loop, so the next round tries again. The shared pointers passed by value keep the object and the
// timer alive across the waits.
asio::awaitable<void> Identify::run_for_connection(std::shared_ptr<Identify> self, ConnectionId id,
                                                   PeerId peer,
                                                   std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    auto r = co_await identify_once(self, id, peer);
    if (!r) {
      Error e = std::move(r).error();
      {
        auto event = IdentifyEvent{IdentifyEvent::Failed{
            peer, std::move(e)}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
    }
    // The connection may have closed during the awaits above. Its cancel then found no pending
    // wait, and without this test a new full interval would start.
    if (self->timers_.count(id) == 0) co_return;  // the connection has closed
    timer->expires_after(self->config_.interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer may have expired just before the cancel, which leaves |ec| clear, so the map is
    // checked as well.
    if (ec || self->timers_.count(id) == 0) co_return;
  }
}

asio::awaitable<Result<void>> Identify::identify_once(std::shared_ptr<Identify> self,
                                                      ConnectionId id, PeerId peer) {
  std::vector<std::string> protos{std::string(kIdentifyProtocol)};
  auto opened = co_await self->swarm_->open_stream_on(id, std::move(protos));
  if (!opened.stream) {
    // A connection that closed before identify could run is not worth an event.
    if (opened.failure == StreamFailure::kConnectionClosed) co_return ok();
    co_return std::move(opened.error).wrap("identify " + peer.to_base58());
  }
  auto info = co_await self->read_and_check(*opened.stream->stream, peer);
  // Lets go of the stream before the awaits below, so that a slow event sink does not hold on to
  // it.
  opened.stream->stream.reset();
  if (!info) co_return std::move(info).error();
  for (const auto& a : info->listen_addrs) self->swarm_->add_peer_address(peer, a);
  if (info->observed_addr) {
    if (auto from = self->swarm_->connection_remote_addr(id)) {
      // Copied and not moved, because the Received event below still carries the whole record.
      Multiaddr observed = *info->observed_addr;
      Multiaddr observer_addr = *from;
      co_await self->swarm_->report_observed_address(peer, std::move(observer_addr),
                                                     std::move(observed));
    }
  }
  {
    auto event = IdentifyEvent{IdentifyEvent::Received{
        peer, id, std::move(*info)}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
  co_return ok();
}

// |self| is null when the Identify object is already gone; the request then ends without an
// answer.
asio::awaitable<void> Identify::serve(std::shared_ptr<Identify> self, NegotiatedStream ns) {
  if (!self) co_return;
  Bytes msg;
  Bytes body = encode_identify(self->own_info(ns.remote_addr));
  put_uvarint(msg, body.size());
  put_bytes(msg, body);
  auto w = co_await ns.stream->write(msg);
  // Closing the write side tells the reader that the message is complete. It is tried only after a
  // successful write, and a failure of either step ends in the same Failed event.
  if (w) w = co_await ns.stream->close_write();
  if (!w) {
    Error e = std::move(w).error();
    {
      auto event = IdentifyEvent{IdentifyEvent::Failed{
          ns.peer, std::move(e)}};  // named: see the coroutine-temporary note in swarm.h
      co_await self->emit(std::move(event));
    }
    co_return;
  }
  {
    auto event = IdentifyEvent{IdentifyEvent::Sent{
        ns.peer, ns.connection}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
}

// A push passes the same check as a requested record and yields the same Received event, but its
// observed address is not reported to the swarm.
asio::awaitable<void> Identify::serve_push(std::shared_ptr<Identify> self, NegotiatedStream ns) {
  if (!self) co_return;
  auto info = co_await self->read_and_check(*ns.stream, ns.peer);
  if (!info) {
    Error e = std::move(info).error();
    {
      auto event = IdentifyEvent{IdentifyEvent::Failed{
          ns.peer, std::move(e)}};  // named: see the coroutine-temporary note in swarm.h
      co_await self->emit(std::move(event));
    }
    co_return;
  }
  for (const auto& a : info->listen_addrs) self->swarm_->add_peer_address(ns.peer, a);
  {
    auto event = IdentifyEvent{IdentifyEvent::Received{
        ns.peer, ns.connection,
        std::move(*info)}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
}

// Goes through the connections one after another and stops at the first failure, so earlier ones
// may have been served when an error is returned. With no connections it succeeds and still emits
// Pushed. The coroutine works through |this| without holding a reference, so the caller must keep
// the object alive until it finishes.
asio::awaitable<Result<void>> Identify::push(PeerId peer) {
  for (ConnectionId id : swarm_->connections_of(peer)) {
    std::vector<std::string> protos{std::string(kIdentifyPushProtocol)};
    auto opened = co_await swarm_->open_stream_on(id, std::move(protos));
    if (!opened.stream) co_return std::move(opened.error).wrap("identify push");
    // Encoded anew for each connection, since the observed address differs between them.
    Bytes body = encode_identify(own_info(opened.stream->remote_addr));
    Bytes msg;
    put_uvarint(msg, body.size());
    put_bytes(msg, body);
    auto w = co_await opened.stream->stream->write(msg);
    if (w) w = co_await opened.stream->stream->close_write();
    if (!w) co_return std::move(w).error().wrap("identify push");
  }
  {
    auto event = IdentifyEvent{
        IdentifyEvent::Pushed{peer}};  // named: see the coroutine-temporary note in swarm.h
    co_await emit(std::move(event));
  }
  co_return ok();
}

}  // namespace tarnbeck::p2p
