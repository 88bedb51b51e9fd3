/*
 * Turns listeners and dials into multiplexed connections and hands out negotiated streams on them.
 * Raw connections from either side go through run_attempt and upgrade, while ready-multiplexed
 * ones skip the upgrade; both end in add_connection, which registers the connection and starts one
 * loop that accepts streams and one that watches for idleness. The tables are shared by these
 * coroutines without locks, so the code relies on running on the strand. Closing is split in two:
 * callers close the listener or muxer, and the loop that owns it removes the entry and reports the
 * event. Timers double as condition variables, woken by cancel() after the shared state has been
 * changed.
 */
#include "core/p2p/swarm.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/p2p/deadline.h"
#include "core/p2p/multistream.h"

namespace tarnbeck::p2p {
namespace {

// Hands the wait's error code back as a value instead of throwing, so a cancelled timer is an
// ordinary wake-up.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Parks the caller until someone cancels the timer. A wake-up carries no meaning of its own, so
// callers loop and test their condition again. Setting the expiry also cancels waits already
// pending on the same timer.
asio::awaitable<void> sleep_until_woken_swarm(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(kUseTuple);
}

// A Stream that shares ownership of the stream below, so that a time-out can reset it while an
// upgrade step owns this wrapper.
class SharedStream final : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  // Held jointly with Attempt::raw, which is what lets run_attempt reset a stream that the
  // handshake already owns through this wrapper.
  std::shared_ptr<Stream> inner_;
};

// Counts the open streams of a connection for the idle time-out.
struct Activity {
  // idle_since starts at construction, so a connection that never carries a stream still gets one
  // full idle period before it is closed.
  explicit Activity(asio::any_io_executor ex)
      : cv(ex), idle_since(std::chrono::steady_clock::now()) {}
  // Number of live TrackedStream objects, not of streams still readable or writable: a stream that
  // was reset counts until its owner destroys it.
  int open = 0;
  asio::steady_timer cv;
  std::chrono::steady_clock::time_point idle_since;
};

// Ties the stream count to object lifetime, so that every way of dropping a stream, early returns
// included, releases its count. The constructor changes the count directly and therefore has to
// run on the strand.
class TrackedStream final : public Stream {
 public:
  TrackedStream(std::unique_ptr<Stream> inner, std::shared_ptr<Activity> activity,
                asio::any_io_executor strand)
      : inner_(std::move(inner)), activity_(std::move(activity)), strand_(std::move(strand)) {
    ++activity_->open;
    // Wakes idle_loop out of its timed wait, so that it sees open > 0 and stops counting down.
    activity_->cv.cancel();
  }
  ~TrackedStream() override {
    // The inner stream goes first; the count falls only after it is destroyed.
    inner_.reset();
    // The owner may drop the stream off the strand, so the decrement is posted to it. The lambda
    // holds the Activity and not this wrapper, which is gone by the time it runs.
    asio::post(strand_, [a = activity_] {
      // Only the last stream restarts the idle period: with two open, the first to go takes the
      // count from 2 to 1 and wakes nobody.
      if (--a->open == 0) {
        a->idle_since = std::chrono::steady_clock::now();
        a->cv.cancel();
      }
    });
  }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<Activity> activity_;
  asio::any_io_executor strand_;
};

}  // namespace

// State shared by run_attempt, which waits on cv, and attempt_task, which does the work. Each
// holds a shared_ptr, because after a time-out the task can outlive the waiter.
struct Swarm::Attempt {
  explicit Attempt(asio::any_io_executor ex) : cv(ex) {}
  asio::steady_timer cv;
  // Empty until the task has ended; run_attempt reads an empty value after its wait as a time-out.
  std::optional<Result<std::shared_ptr<MuxedConnection>>> result;
  std::shared_ptr<Stream> raw;  // while a raw stream is being upgraded
  // Set by run_attempt when it gives up. From then on the task has to dispose of whatever it
  // obtains, since nobody will collect the result.
  bool abandoned = false;
};

struct Swarm::Connection {
  Connection(ConnectionId i, std::shared_ptr<MuxedConnection> m, ConnectionEndpoint e,
             asio::any_io_executor ex)
      : id(i), muxed(std::move(m)), endpoint(e), activity(std::make_shared<Activity>(ex)) {}
  ConnectionId id;
  std::shared_ptr<MuxedConnection> muxed;
  ConnectionEndpoint endpoint;
  std::shared_ptr<Activity> activity;
  // Set by connection_loop once accepting has ended; it tells idle_loop to stop and open_stream_on
  // to refuse.
  bool closed = false;
  // Has to be set before the muxer is closed: connection_loop reads it to decide whether
  // ConnectionClosed carries an error.
  bool closed_locally = false;
};

struct Swarm::Listening {
  std::unique_ptr<Listener> listener;
  // Addresses currently announced by the listener, kept up to date by listener_loop from its
  // events.
  std::vector<Multiaddr> addrs;
};

// One parked open_stream call. finish_dial fills the result and then cancels cv.
struct Swarm::DialWait {
  explicit DialWait(asio::any_io_executor ex) : cv(ex) {}
  asio::steady_timer cv;
  std::optional<Result<ConnectionId>> result;
};

// The error's own text appears only for kIo; the other kinds are reduced to a fixed word. The
// return after the switch covers a value that matches no enumerator.
std::string stream_failure_text(StreamFailure kind, const Error& error) {
  switch (kind) {
    case StreamFailure::kDialFailure:
      return "DialFailure";
    case StreamFailure::kTimeout:
      return "Timeout";
    case StreamFailure::kConnectionClosed:
      return "ConnectionClosed";
    case StreamFailure::kUnsupportedProtocols:
      return "UnsupportedProtocols";
    case StreamFailure::kIo:
      return "Io(" + error.to_string() + ")";
  }
  return "Io(" + error.to_string() + ")";
}

// The Noise identity is prepared before the Swarm is built, so a key that cannot be used gives an
// error here and no half-made object.
Result<std::shared_ptr<Swarm>> Swarm::create(asio::any_io_executor io,
                                             const Ed25519KeyPair& identity, SwarmConfig config) {
  auto noise = NoiseIdentity::create(identity);
  if (!noise) return std::move(noise).error().wrap("set up Noise from the identity");
  return std::make_shared<Swarm>(std::move(io), std::move(*noise), config);
}

// The predicate given to observed_ looks through transports_ each time it is called, so transports
// added after construction count as well.
Swarm::Swarm(asio::any_io_executor io, std::shared_ptr<const NoiseIdentity> noise,
             SwarmConfig config)
    : io_(io),
      strand_(asio::make_strand(io)),
      noise_(std::move(noise)),
      config_(config),
      observed_([this](const Multiaddr& a) { return transport_for(a) != nullptr; }) {}

void Swarm::add_transport(std::shared_ptr<Transport> transport) {
  transports_.push_back(std::move(transport));
}

// Registering a protocol a second time replaces its handler. Streams already being served keep the
// copy they started with.
void Swarm::set_stream_handler(std::string protocol, StreamHandler handler) {
  handlers_[std::move(protocol)] = std::move(handler);
}

std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  // Sorting makes the offered list independent of the order in which the handler table is walked.
  std::sort(out.begin(), out.end());
  return out;
}

// The first transport that takes the address wins, so the order of add_transport calls is the
// order of preference. Returns null when none takes it.
Transport* Swarm::transport_for(const Multiaddr& addr) const {
  for (const auto& t : transports_)
    if (t->handles(addr)) return t.get();
  return nullptr;
}

asio::awaitable<void> Swarm::emit(SwarmEvent e) {
  // The caller resumes only after the sink has finished, so a slow sink holds up the loop that
  // emits. State must be updated before the call if the sink is to see it.
  if (sink_) co_await sink_(std::move(e));
}

// ---- listening --------------------------------------------------------------------------------

asio::awaitable<Result<ListenerId>> Swarm::listen(Multiaddr addr) {
  if (shut_down_) co_return Error(Errc::kCancelled, "swarm is shut down");
  Transport* t = transport_for(addr);
  if (t == nullptr)
    co_return Error(Errc::kInvalidInput, "unsupported address: " + addr.to_string());
  auto l = co_await t->listen(addr);
  if (!l) co_return std::move(l).error();
  const ListenerId id = next_listener_++;
  auto entry = std::make_shared<Listening>();
  entry->listener = std::move(*l);
  // The entry is registered before the loop is spawned, because listener_loop fetches it with
  // at(), which throws on an unknown id.
  listeners_.emplace(id, entry);
  spawn_detached(strand_, listener_loop(shared_from_this(), id), "swarm listener");
  co_return id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  // Only asks the listener to close. The entry stays until listener_loop receives Closed, so a
  // second call before then still returns true.
  it->second->listener->close();
  return true;
}

std::vector<Multiaddr> Swarm::listen_addrs() const {
  std::vector<std::pair<ListenerId, std::vector<Multiaddr>>> sorted;
  for (const auto& [id, l] : listeners_) sorted.emplace_back(id, l->addrs);
  // Listener ids are handed out in rising order, so this lists addresses by age of listener and,
  // within one, in the order they were announced.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Multiaddr> out;
  for (auto& [id, addrs] : sorted) out.insert(out.end(), addrs.begin(), addrs.end());
  return out;
}

asio::awaitable<void> Swarm::listener_loop(std::shared_ptr<Swarm> self, ListenerId id) {
  // A shared copy of the entry, so the listener and its addresses survive the erase in the Closed
  // branch.
  auto entry = self->listeners_.at(id);
  for (;;) {
    ListenerEvent ev = co_await entry->listener->next_event();
    if (auto* a = std::get_if<ListenerEvent::NewAddress>(&ev.event)) {
      entry->addrs.push_back(a->addr);
      {
        auto event = SwarmEvent{SwarmEvent::NewListenAddr{
            id, a->addr}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
    } else if (auto* x = std::get_if<ListenerEvent::ExpiredAddress>(&ev.event)) {
      std::erase(entry->addrs, x->addr);
      {
        auto event = SwarmEvent{SwarmEvent::ExpiredListenAddr{
            id, x->addr}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
    } else if (auto* in = std::get_if<ListenerEvent::Incoming>(&ev.event)) {
      {
        // Copies the addresses out before the event is moved into accept_incoming below.
        auto event = SwarmEvent{SwarmEvent::IncomingConnection{
            in->local_addr,
            in->send_back_addr}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      // Each connection is upgraded in a coroutine of its own, so a remote that stalls in the
      // handshake does not hold up the next listener event.
      spawn_detached(self->strand_, accept_incoming(self, std::move(*in)), "swarm accept");
    } else if (auto* ie = std::get_if<ListenerEvent::IncomingError>(&ev.event)) {
      {
        auto event = SwarmEvent{SwarmEvent::IncomingConnectionError{
            ie->local_addr, ie->send_back_addr,
            ie->error}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
    } else if (auto* le = std::get_if<ListenerEvent::ListenerError>(&ev.event)) {
      {
        auto event = SwarmEvent{SwarmEvent::ListenerError{
            id, le->error}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
    } else if (auto* c = std::get_if<ListenerEvent::Closed>(&ev.event)) {
      // Removed before the event goes out, so an owner that calls listen_addrs() from its sink no
      // longer finds these addresses.
      self->listeners_.erase(id);
      {
        auto event = SwarmEvent{SwarmEvent::ListenerClosed{
            id, entry->addrs, c->reason}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
  }
}

asio::awaitable<void> Swarm::accept_incoming(std::shared_ptr<Swarm> self,
                                             ListenerEvent::Incoming in) {
  Result<std::shared_ptr<MuxedConnection>> conn = Error(Errc::kInternal, "unset");
  if (auto* muxed = std::get_if<std::shared_ptr<MuxedConnection>>(&in.connection)) {
    // The transport delivered a finished multiplexed connection, so there is nothing to negotiate.
    conn = std::move(*muxed);
  } else {
    auto& raw = std::get<RawConnection>(in.connection);
    auto attempt = std::make_shared<Attempt>(self->strand_);
    // With raw already set, attempt_task skips its dial step, which is why a null transport can be
    // passed to run_attempt below.
    attempt->raw = std::shared_ptr<Stream>(std::move(raw.stream));
    Multiaddr local = raw.local_addr, remote = raw.remote_addr;
    // The inbound side passes no expected peer: the id is whatever the handshake proves. The
    // attempt is still bounded by connection_timeout.
    conn = co_await run_attempt(self, attempt, nullptr, std::move(local), std::move(remote), false,
                                std::nullopt);
  }
  if (!conn) {
    {
      auto event = SwarmEvent{SwarmEvent::IncomingConnectionError{
          in.local_addr, in.send_back_addr,
          conn.error()}};  // named: see the coroutine-temporary note in swarm.h
      co_await self->emit(std::move(event));
    }
    co_return;
  }
  co_await self->add_connection(std::move(*conn), ConnectionEndpoint::kListener);
}

// ---- upgrading and dialling -------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<MuxedConnection>>> Swarm::upgrade(
    std::shared_ptr<Swarm> self, std::shared_ptr<Stream> raw, Multiaddr local, Multiaddr remote,
    bool dialer, std::optional<PeerId> expected) {
  // Builds the layers from the bottom up: agree on Noise, do the handshake, agree on Yamux inside
  // the encrypted stream, start the muxer. Both ends must take the steps in this order, the dialer
  // selecting and the other side listening.
  auto stream = std::unique_ptr<Stream>(std::make_unique<SharedStream>(std::move(raw)));
  const std::vector<std::string> security{std::string(kNoiseProtocolId)};
  // (g++ 12 also mishandles co_await inside a conditional expression: plain if/else here.)
  Result<std::string> sec_proto = Error(Errc::kInternal, "unset");
  if (dialer) {
    sec_proto = co_await multistream_select(*stream, security);
  } else {
    sec_proto = co_await multistream_listen(*stream, security);
  }
  if (!sec_proto) co_return std::move(sec_proto).error().wrap("negotiate security");
  auto noise = self->noise_;
  // An expected peer is handed to the handshake here; attempt_task makes its own id comparison
  // only for connections that arrive already multiplexed.
  auto secured =
      co_await noise_handshake(std::move(stream), std::move(noise), dialer, std::move(expected));
  if (!secured) co_return std::move(secured).error().wrap("noise handshake");
  const std::vector<std::string> muxers{std::string(kYamuxProtocolId)};
  Result<std::string> mux_proto = Error(Errc::kInternal, "unset");
  if (dialer) {
    mux_proto = co_await multistream_select(*secured->stream, muxers);
  } else {
    mux_proto = co_await multistream_listen(*secured->stream, muxers);
  }
  if (!mux_proto) {
    // The secured stream is still held here because the muxer has not taken it over, so it is
    // reset before the error is returned.
    secured->stream->reset();
    co_return std::move(mux_proto).error().wrap("negotiate multiplexer");
  }
  co_return start_yamux(std::move(secured->stream), dialer, std::move(secured->remote_peer),
                        std::move(local), std::move(remote), self->strand_, self->config_.yamux);
}

// Does the work of one attempt and leaves the outcome in the Attempt. It always runs to its end,
// even after run_attempt has given up, and then cleans up what it obtained.
asio::awaitable<void> Swarm::attempt_task(std::shared_ptr<Swarm> self, std::shared_ptr<Attempt> a,
                                          Transport* transport, Multiaddr local, Multiaddr remote,
                                          bool dialer, std::optional<PeerId> expected) {
  Result<std::shared_ptr<MuxedConnection>> result = Error(Errc::kInternal, "unset");
  // Empty for an outbound attempt; accept_incoming fills it beforehand for an inbound one.
  if (!a->raw) {
    auto dialled = co_await transport->dial(remote, expected);
    if (!dialled) {
      result = std::move(dialled).error();
    } else if (auto* muxed = std::get_if<std::shared_ptr<MuxedConnection>>(&*dialled)) {
      result = std::move(*muxed);
      // This connection does not pass through upgrade(), so the peer id it proved is compared
      // here. On a mismatch it is closed and turned into a kProtocol error.
      if (expected && (*result)->remote_peer() != *expected) {
        (*result)->close();
        result = Error(Errc::kProtocol, "peer id mismatch: expected " + expected->to_base58() +
                                            ", proven " + (*result)->remote_peer().to_base58());
      }
    } else {
      auto& raw = std::get<RawConnection>(*dialled);
      // Outbound attempts start with an empty local address; the real one is known once the dial
      // has connected.
      local = raw.local_addr;
      a->raw = std::shared_ptr<Stream>(std::move(raw.stream));
    }
  }
  if (a->raw && !a->abandoned) {
    // Works on a second shared_ptr and leaves a->raw set, because run_attempt needs it to reset
    // the stream if time runs out during the upgrade.
    auto raw = a->raw;
    result = co_await upgrade(self, std::move(raw), std::move(local), remote.without_peer_id(),
                              dialer, std::move(expected));
  } else if (a->raw) {
    // Time ran out while the dial was still in progress, when there was no raw stream for
    // run_attempt to reset.
    a->raw->reset();
    result = Error(Errc::kTimeout, "connection attempt timed out");
  }
  // The connection succeeded too late: run_attempt has already returned a time-out, so without
  // this close it would stay open with no owner.
  if (a->abandoned && result) (*result)->close();
  // The result must be stored before cancel(), since the waiter tells success from time-out by
  // whether it is present.
  a->result = std::move(result);
  a->raw.reset();
  a->cv.cancel();
}

asio::awaitable<Result<std::shared_ptr<MuxedConnection>>> Swarm::run_attempt(
    std::shared_ptr<Swarm> self, std::shared_ptr<Attempt> a, Transport* transport, Multiaddr local,
    Multiaddr remote, bool dialer, std::optional<PeerId> expected) {
  // One timer serves as both the time limit and the completion signal: it either expires or is
  // cancelled by attempt_task.
  a->cv.expires_after(self->config_.connection_timeout);
  spawn_detached(self->strand_,
                 attempt_task(self, a, transport, std::move(local), std::move(remote), dialer,
                              std::move(expected)),
                 "swarm dial attempt");
  co_await a->cv.async_wait(kUseTuple);
  // Tests the result and not the wait's error code, so an attempt that finishes just as the timer
  // expires still counts.
  if (a->result) co_return std::move(*a->result);
  // The flag covers a dial that has yet to return a stream; the reset below ends an upgrade
  // already running on one.
  a->abandoned = true;
  if (a->raw) a->raw->reset();
  // Counted in milliseconds: a limit of 10 seconds is reported as "after 10000 ms".
  const auto secs =
      std::chrono::duration_cast<std::chrono::milliseconds>(self->config_.connection_timeout)
          .count();
  co_return Error(Errc::kTimeout,
                  "connection attempt timed out after " + std::to_string(secs) + " ms");
}

// Checks the request and starts the work. Success means only that a dial was started; its outcome
// arrives as an event and through finish_dial.
Result<void> Swarm::dial(DialOptions options) {
  if (shut_down_) return Error(Errc::kCancelled, "swarm is shut down");
  if (options.peer && *options.peer == local_peer())
    return Error(Errc::kInvalidInput, "cannot dial the local peer");
  // Addresses given by the caller take precedence; the address book is used only when there are
  // none.
  if (options.addrs.empty() && options.peer) options.addrs = peer_addresses(*options.peer);
  if (options.addrs.empty()) return Error(Errc::kInvalidInput, "no addresses to dial");
  // The condition can be tested only when the peer is named. A dial by address alone is neither
  // refused here nor entered in dial_count_.
  if (options.peer && options.condition == DialCondition::kNotConnectedOrDialing &&
      (is_connected(*options.peer) || dial_count_.count(*options.peer) != 0)) {
    return Error(Errc::kUnavailable, "peer is already connected or being dialled");
  }
  // Counted before the task is spawned, so that a second dial in the meantime sees this one. Each
  // increment is matched by one finish_dial call at the end of dial_task.
  if (options.peer) ++dial_count_[*options.peer];
  spawn_detached(strand_, dial_task(shared_from_this(), std::move(options)), "swarm dial");
  return ok();
}

// Tries the addresses one after another in the order given and stops at the first that connects.
// Failures are collected so that the final error names each address that was tried or skipped.
asio::awaitable<void> Swarm::dial_task(std::shared_ptr<Swarm> self, DialOptions options) {
  if (options.peer) {
    auto event = SwarmEvent{
        SwarmEvent::Dialing{*options.peer}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
  std::vector<std::string> failures;
  Errc code = Errc::kUnavailable;
  for (const auto& addr : options.addrs) {
    std::optional<PeerId> expected = options.peer;
    // An id inside the address must agree with the requested peer. When no peer was requested,
    // that id becomes the expected one for this address only.
    if (auto in_addr = addr.peer_id()) {
      if (expected && *expected != *in_addr) {
        failures.push_back(addr.to_string() + ": address names another peer");
        continue;
      }
      expected = *in_addr;
    }
    Transport* t = self->transport_for(addr);
    if (t == nullptr) {
      failures.push_back(addr.to_string() + ": no transport takes this address");
      code = Errc::kInvalidInput;
      continue;
    }
    auto attempt = std::make_shared<Attempt>(self->strand_);
    Multiaddr no_local;
    auto conn = co_await run_attempt(self, attempt, t, std::move(no_local), addr, true, expected);
    if (conn) {
      // The swarm may have been shut down while the attempt was waiting. Breaking out, and not
      // returning, still runs finish_dial below, so parked open_stream calls get an answer.
      if (self->shut_down_) {
        (*conn)->close();
        failures.push_back(addr.to_string() + ": swarm is shut down");
        break;
      }
      // Copied out first because the connection is moved away on the next line.
      const PeerId peer = (*conn)->remote_peer();
      auto id = co_await self->add_connection(std::move(*conn), ConnectionEndpoint::kDialer);
      // The address has just worked, so it is remembered under the peer the connection proved,
      // which also covers dials that named no peer.
      self->add_peer_address(peer, addr.without_peer_id());
      self->finish_dial(options.peer, id);
      co_return;
    }
    code = conn.error().code;
    failures.push_back(addr.to_string() + ": " + conn.error().to_string());
  }
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  // A single failure keeps its own code, while several are summed up as kUnavailable: one address
  // without a transport gives kInvalidInput, two of them give kUnavailable.
  Error error(failures.size() == 1 ? code : Errc::kUnavailable, "dial failed: " + text);
  // Done before the event, so that an owner reacting to the error by dialling again does not find
  // this dial still counted.
  self->finish_dial(options.peer, error);
  {
    auto event = SwarmEvent{SwarmEvent::OutgoingConnectionError{
        options.peer, error}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
}

// Ends one dial to a named peer and answers the open_stream calls parked on it. With two dials
// running, a first failure takes the count from 2 to 1 and wakes nobody; a success from either
// wakes them at once.
void Swarm::finish_dial(const std::optional<PeerId>& peer, const Result<ConnectionId>& outcome) {
  if (!peer) return;
  auto count = dial_count_.find(*peer);
  // The entry is erased at zero because dial() and open_stream() test for its presence and not for
  // its value.
  if (count != dial_count_.end() && --count->second == 0) dial_count_.erase(count);
  const bool last = dial_count_.count(*peer) == 0;
  if (!outcome && !last) return;  // another dial to the peer may still succeed
  auto it = dialing_.find(*peer);
  if (it == dialing_.end()) return;
  for (auto& w : it->second) {
    w->result = outcome;
    w->cv.cancel();
  }
  // Each woken caller holds its own shared_ptr to its DialWait, so the list can go before they
  // resume.
  dialing_.erase(it);
}

// ---- connections ------------------------------------------------------------------------------

asio::awaitable<ConnectionId> Swarm::add_connection(std::shared_ptr<MuxedConnection> muxed,
                                                    ConnectionEndpoint endpoint) {
  const ConnectionId id = next_connection_++;
  auto conn = std::make_shared<Connection>(id, std::move(muxed), endpoint, strand_);
  // After shutdown the connection is closed unregistered. The id returned is in no table, so
  // open_stream_on answers it with kConnectionClosed.
  if (shut_down_) {
    conn->muxed->close();
    co_return id;
  }
  const PeerId peer = conn->muxed->remote_peer();
  // Entered in both tables together, and connection_loop removes it from both together;
  // open_stream relies on that when it looks up ids from by_peer_ with at().
  connections_.emplace(id, conn);
  auto& list = by_peer_[peer];
  list.push_back(id);
  // Includes the new connection: the second one to the same peer reports 2.
  const std::size_t established = list.size();
  // Observers are told synchronously, before the loops are spawned and before the event is
  // awaited.
  for (const auto& obs : observers_)
    if (obs.established) obs.established(id, peer, conn->muxed->remote_addr());
  // Both loops hold the swarm and the connection by shared_ptr, so either stays valid until its
  // last loop has ended.
  spawn_detached(strand_, connection_loop(shared_from_this(), conn), "swarm connection");
  spawn_detached(strand_, idle_loop(shared_from_this(), conn), "swarm idle timer");
  {
    auto event = SwarmEvent{SwarmEvent::ConnectionEstablished{
        peer, id, endpoint, conn->muxed->remote_addr(), conn->muxed->local_addr(),
        established}};  // named: see the coroutine-temporary note in swarm.h
    co_await emit(std::move(event));
  }
  co_return id;
}

// Accepts inbound streams until the muxer reports an error, then takes the connection out of the
// tables. close_connection, idle_loop and shutdown only close the muxer and leave the removal to
// this loop.
asio::awaitable<void> Swarm::connection_loop(std::shared_ptr<Swarm> self,
                                             std::shared_ptr<Connection> conn) {
  Error cause;
  for (;;) {
    auto s = co_await conn->muxed->accept_stream();
    if (!s) {
      cause = std::move(s).error();
      break;
    }
    // Wrapped before it is served, so that the stream counts as activity from the negotiation
    // onwards.
    auto tracked = self->track(conn, std::move(*s));
    spawn_detached(self->strand_, serve_inbound(self, conn, std::move(tracked)),
                   "swarm inbound stream");
  }
  conn->muxed->close();
  // Set before the cancel, so that idle_loop finds the flag when it wakes and ends.
  conn->closed = true;
  conn->activity->cv.cancel();
  const PeerId peer = conn->muxed->remote_peer();
  self->connections_.erase(conn->id);
  std::size_t remaining = 0;
  if (auto it = self->by_peer_.find(peer); it != self->by_peer_.end()) {
    std::erase(it->second, conn->id);
    remaining = it->second.size();
    // An empty list must not stay behind, since is_connected() looks only for the key.
    if (remaining == 0) self->by_peer_.erase(it);
  }
  for (const auto& obs : self->observers_)
    if (obs.closed) obs.closed(conn->id, peer);
  std::optional<Error> why;
  // A close asked for on this side is reported without an error; otherwise the accept error says
  // why the connection ended.
  if (!conn->closed_locally) why = std::move(cause);
  {
    auto event = SwarmEvent{SwarmEvent::ConnectionClosed{
        peer, conn->id, conn->muxed->remote_addr(), remaining,
        std::move(why)}};  // named: see the coroutine-temporary note in swarm.h
    co_await self->emit(std::move(event));
  }
}

// Closes the connection once it has gone idle_timeout without a stream. With a limit of 10 s and
// the last stream gone at t=100, it sleeps until t=110; a stream opened at t=105 wakes it and it
// parks until the count is zero again.
asio::awaitable<void> Swarm::idle_loop(std::shared_ptr<Swarm> self,
                                       std::shared_ptr<Connection> conn) {
  auto& a = *conn->activity;
  while (!conn->closed) {
    if (a.open > 0) {
      co_await sleep_until_woken_swarm(a.cv);
      continue;
    }
    // Worked out afresh on each pass, because idle_since moves whenever the last stream goes.
    const auto deadline = a.idle_since + self->config_.idle_timeout;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Marks the close as local first, so that it is not reported as a failure.
      conn->closed_locally = true;
      conn->muxed->close();
      break;
    }
    a.cv.expires_at(deadline);
    co_await a.cv.async_wait(kUseTuple);
  }
}

std::unique_ptr<Stream> Swarm::track(const std::shared_ptr<Connection>& conn,
                                     std::unique_ptr<Stream> stream) {
  return std::make_unique<TrackedStream>(std::move(stream), conn->activity, strand_);
}

asio::awaitable<void> Swarm::serve_inbound(std::shared_ptr<Swarm> self,
                                           std::shared_ptr<Connection> conn,
                                           std::unique_ptr<Stream> stream) {
  // The deadline's callback uses this plain pointer, so the deadline has to be cancelled before
  // the stream is moved into the handler. It limits the negotiation only, not the handler's run
  // time.
  Stream* raw = stream.get();
  Deadline deadline(self->strand_, self->config_.negotiation_timeout, [raw] { raw->reset(); });
  const auto supported = self->protocols();
  auto proto = co_await multistream_listen(*stream, supported);
  deadline.cancel();
  if (!proto) {
    stream->reset();
    co_return;
  }
  auto it = self->handlers_.find(*proto);
  if (it == self->handlers_.end()) {
    stream->reset();
    co_return;
  }
  // A copy kept in this coroutine's frame. A handler written as a coroutine lambda reaches its
  // captures through the function object, which must therefore outlive the call even if the table
  // entry is replaced.
  StreamHandler handler = it->second;
  NegotiatedStream ns{std::move(stream), std::move(*proto), conn->muxed->remote_peer(), conn->id,
                      conn->muxed->remote_addr()};
  co_await handler(std::move(ns));
}

asio::awaitable<OpenStreamResult> Swarm::open_stream(PeerId peer,
                                                     std::vector<std::string> protocols) {
  OpenStreamResult out;
  if (shut_down_) {
    out.failure = StreamFailure::kConnectionClosed;
    out.error = Error(Errc::kCancelled, "swarm is shut down");
    co_return out;
  }
  std::optional<ConnectionId> id;
  // Takes the oldest usable connection. A muxer can already be closed while connection_loop has
  // yet to remove it, hence the is_closed() test.
  for (auto c : connections_of(peer)) {
    if (!connections_.at(c)->muxed->is_closed()) {
      id = c;
      break;
    }
  }
  if (!id) {
    // A dial already under way is joined instead of starting another.
    if (dial_count_.count(peer) == 0) {
      auto started = dial(DialOptions{peer, {}, DialCondition::kNotConnectedOrDialing});
      if (!started) {
        out.failure = StreamFailure::kDialFailure;
        out.error = std::move(started).error();
        co_return out;
      }
    }
    // Each caller parks a wait of its own, so several requests to a peer that is not connected
    // share one dial and finish_dial answers them together.
    auto wait = std::make_shared<DialWait>(strand_);
    dialing_[peer].push_back(wait);
    while (!wait->result) co_await sleep_until_woken_swarm(wait->cv);
    if (!*wait->result) {
      out.failure = StreamFailure::kDialFailure;
      out.error = wait->result->error();
      co_return out;
    }
    // The connection may close between the wake-up and the next step; open_stream_on looks the id
    // up again and reports that case.
    id = **wait->result;
  }
  co_return co_await open_stream_on(*id, std::move(protocols));
}

asio::awaitable<OpenStreamResult> Swarm::open_stream_on(ConnectionId id,
                                                        std::vector<std::string> protocols) {
  OpenStreamResult out;
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->closed) {
    out.failure = StreamFailure::kConnectionClosed;
    out.error = Error(Errc::kCancelled, "connection closed");
    co_return out;
  }
  // Holds the connection across the waits below, during which connection_loop may erase it from
  // the table.
  auto conn = it->second;
  auto opened = co_await conn->muxed->open_stream();
  if (!opened) {
    out.failure = conn->muxed->is_closed() ? StreamFailure::kConnectionClosed : StreamFailure::kIo;
    out.error = std::move(opened).error();
    co_return out;
  }
  auto stream = track(conn, std::move(*opened));
  if (protocols.size() == 1) {
    // One protocol to offer: its answer is read with the response, not waited for first.
    std::string protocol = protocols.front();
    // Returning a stream here does not mean the peer speaks the protocol. A refusal shows up when
    // the stream is used, so the caller has to check refused() and apply its own time limit.
    auto lazy = std::make_unique<LazySelectStream>(std::move(stream), protocol);
    out.stream = NegotiatedStream{std::move(lazy), std::move(protocol), conn->muxed->remote_peer(),
                                  id, conn->muxed->remote_addr()};
    co_return out;
  }
  Stream* raw = stream.get();
  Deadline deadline(strand_, config_.negotiation_timeout, [raw] { raw->reset(); });
  auto proto = co_await multistream_select(*stream, protocols);
  deadline.cancel();
  if (!proto) {
    stream->reset();
    // Tested first: the deadline resets the stream, so the negotiation error that follows is only
    // a consequence of the time-out.
    if (deadline.expired()) {
      out.failure = StreamFailure::kTimeout;
    } else if (conn->muxed->is_closed()) {
      out.failure = StreamFailure::kConnectionClosed;
    } else if (proto.error().code == Errc::kProtocol &&
               proto.error().message == "no protocol in common") {
      // Recognised by the exact message as well as the code. If the wording in the multistream
      // code changes, this case turns into kIo.
      out.failure = StreamFailure::kUnsupportedProtocols;
    } else {
      out.failure = StreamFailure::kIo;
    }
    out.error = std::move(proto).error();
    co_return out;
  }
  out.stream = NegotiatedStream{std::move(stream), std::move(*proto), conn->muxed->remote_peer(),
                                id, conn->muxed->remote_addr()};
  co_return out;
}

std::optional<Multiaddr> Swarm::connection_remote_addr(ConnectionId id) const {
  auto it = connections_.find(id);
  // An empty answer means the connection has been removed; RequestResponse uses it to tell a
  // closed connection from a plain stream error.
  if (it == connections_.end()) return std::nullopt;
  return it->second->muxed->remote_addr();
}

bool Swarm::is_connected(const PeerId& peer) const { return by_peer_.count(peer) != 0; }

std::vector<ConnectionId> Swarm::connections_of(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  // Returns a copy, oldest connection first, so callers can keep it while connections come and go.
  return it == by_peer_.end() ? std::vector<ConnectionId>{} : it->second;
}

void Swarm::close_connection(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Marks and closes only. The tables change, and ConnectionClosed goes out, when connection_loop
  // notices; an unknown id is ignored.
  it->second->closed_locally = true;
  it->second->muxed->close();
}

// ---- addresses --------------------------------------------------------------------------------

void Swarm::add_peer_address(const PeerId& peer, const Multiaddr& addr_in) {
  // Stored without the peer id, so the same address given with and without it counts as one.
  const Multiaddr addr = addr_in.without_peer_id();
  auto it = std::find_if(address_book_.begin(), address_book_.end(),
                         [&](const auto& e) { return e.first == peer; });
  std::pair<PeerId, std::vector<Multiaddr>> entry{peer, {}};
  if (it != address_book_.end()) {
    // Taken out here and put back at the end below, which keeps the book ordered from least to
    // most recently updated peer.
    entry = std::move(*it);
    address_book_.erase(it);
  }
  if (std::find(entry.second.begin(), entry.second.end(), addr) == entry.second.end()) {
    entry.second.push_back(addr);
    // Drops the peer's oldest address: with a limit of 2, A and B become B and C when C is added.
    // Adding a known address changes nothing in this list but still refreshes the peer's place.
    if (entry.second.size() > config_.addresses_per_peer) entry.second.erase(entry.second.begin());
  }
  address_book_.push_back(std::move(entry));
  // The front entry is the peer updated longest ago.
  if (address_book_.size() > config_.address_book_peers) address_book_.erase(address_book_.begin());
}

std::vector<Multiaddr> Swarm::peer_addresses(const PeerId& peer) const {
  for (const auto& [p, addrs] : address_book_)
    if (p == peer) return addrs;
  return {};
}

asio::awaitable<void> Swarm::add_external_address(Multiaddr addr) {
  // A repeated address ends here, so ExternalAddrConfirmed goes out once for each entry in the
  // list.
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) co_return;
  external_.push_back(addr);
  {
    auto event = SwarmEvent{SwarmEvent::ExternalAddrConfirmed{
        std::move(addr)}};  // named: see the coroutine-temporary note in swarm.h
    co_await emit(std::move(event));
  }
}

asio::awaitable<void> Swarm::report_observed_address(PeerId observer, Multiaddr observer_addr,
                                                     Multiaddr observed) {
  // Only a new candidate and the report that confirms one lead to anything. Later reports of a
  // confirmed address give kAlreadyConfirmed and fall to the default.
  switch (observed_.record(observer, observer_addr, observed)) {
    case ObservedAddrs::Outcome::kNewCandidate: {
      auto event = SwarmEvent{SwarmEvent::NewExternalAddrCandidate{
          observed.without_peer_id()}};  // named: see the coroutine-temporary note in swarm.h
      co_await emit(std::move(event));
    } break;
    case ObservedAddrs::Outcome::kConfirmed: {
      // The candidate was recorded without the peer id, so the address is passed on in the same
      // form.
      auto addr = observed.without_peer_id();
      EP_LOG_INFO("tarnbeck::p2p::swarm", "[Identify] Adding observed address as external: {}",
                  addr.to_string());
      co_await add_external_address(std::move(addr));
      break;
    }
    default:
      break;
  }
}

void Swarm::shutdown() {
  if (shut_down_) return;
  // Set before anything is closed, so that later dial, listen and open_stream calls are refused
  // and a dial that completes late closes its connection.
  shut_down_ = true;
  // The tables are not cleared here: each listener_loop and connection_loop removes its own entry
  // and emits its closing event.
  for (auto& [id, l] : listeners_) l->listener->close();
  for (auto& [id, c] : connections_) {
    c->closed_locally = true;
    c->muxed->close();
  }
}

}  // namespace tarnbeck::p2p
