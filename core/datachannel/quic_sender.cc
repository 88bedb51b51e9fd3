/*
 * Prepares the sending side of a QUIC data channel and ends with one queue and one writer task for
 * each connection. Sockets come first, one shared or one per connection, with their STUN mappings
 * and candidate addresses. connect_data_channel then picks one address of the receiver, opens a
 * pool of connections to it and writes each stream's header; spawn_quic_sender_tasks moves that
 * pool into the writers. Endpoints run on strands of the connection threads, so connecting,
 * handshaking and closing hop there. A shared SenderEndpoints closes the sockets once its last
 * holder, often a writer or its reopen callback, is gone.
 */
#include "core/datachannel/quic_sender.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "core/base/async/channel.h"
#include "core/base/async/on_strand.h"
#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/datachannel/chunk_sealing.h"
#include "core/datachannel/connection_outcomes.h"
#include "core/datachannel/connection_writer.h"
#include "core/datachannel/quic_stats.h"
#include "core/datachannel/tcp_sender.h"
#include "core/datachannel/udp_buffers.h"
#include "core/datachannel/wire_format.h"
#include "core/peer/multiaddr.h"
#include "core/protocols/byte_stream.h"
#include "quic-transport/nat_udp_socket.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr std::string_view kQuicSenderLogTarget = "tarnbeck::datachannel";
// Awaits made with this token return the error code as a value and do not throw, so a cancelled
// timer or a closed channel is an ordinary result to check.
constexpr auto kQuicSenderUseTuple = asio::as_tuple(asio::use_awaitable);

// An IPv6 address gets no brackets, so the text suits logs and error labels but not parsing back.
std::string text_of(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The timer is borrowed and must outlive the wait; prepare_data_channel keeps it in its own
// coroutine frame.
asio::awaitable<void> wait_timer_quic_sender(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(kQuicSenderUseTuple);
  (void)ec;  // expired or cancelled: either ends the wait
}

// Returns before the endpoint is closed: the close runs later on the endpoint's strand, and the
// pointer captured by the lambda keeps the endpoint alive until then. A null endpoint is skipped.
void close_endpoint(const std::shared_ptr<quic::QuicEndpoint>& endpoint) {
  if (!endpoint) return;
  asio::post(endpoint->strand(), [endpoint] { endpoint->close(); });
}

// ------------------------------------------------------------------ connections

asio::awaitable<Result<std::shared_ptr<quic::ConnState>>> start_connection(
    std::shared_ptr<quic::QuicEndpoint> endpoint, udp::endpoint remote, p2p::PeerId receiver) {
  // Wraps a plain call in a coroutine so that on_strand can carry it to the endpoint's strand; the
  // caller may be running on another executor.
  co_return endpoint->connect(remote, receiver, quic::kQuicVersion1);
}

// A QUIC connection from |endpoint| to |remote| whose handshake completed within |limit|.
// |label| prefixes the errors ("connect[{i}]"): "{label}: {}", "{label} handshake: {}".
asio::awaitable<Result<std::shared_ptr<quic::QuicConnection>>> open_connection(
    std::shared_ptr<quic::QuicEndpoint> endpoint, udp::endpoint remote, p2p::PeerId receiver,
    std::chrono::milliseconds limit, std::string label) {
  const quic::Strand strand = endpoint->strand();
  auto start = start_connection(endpoint, remote, receiver);
  auto state = co_await on_strand(strand, std::move(start));
  if (!state)
    co_return Error(state.error().code, fmt::format("{}: {}", label, state.error().message));
  // |limit| covers the handshake alone and counts from here, after connect has returned.
  auto handshake = quic::wait_handshake(*state, limit);
  auto done = co_await on_strand(strand, std::move(handshake));
  // The error's code is kept under the new text because callers choose by it: probe tells a
  // timeout from other failures that way.
  if (!done) {
    co_return Error(done.error().code,
                    fmt::format("{} handshake: {}", label, done.error().to_string()));
  }
  co_return std::make_shared<quic::QuicConnection>(
      *state, endpoint, p2p::quic_multiaddr_of(endpoint->local_endpoint()),
      p2p::quic_multiaddr_of(remote));
}

// One probe: a connection whose handshake completes within kProbeDeadline, closed at once.
asio::awaitable<Result<void>> probe(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                    udp::endpoint remote, p2p::PeerId receiver) {
  const std::string label = text_of(remote);
  auto op =
      open_connection(endpoint, remote, receiver,
                      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeDeadline), label);
  auto conn = co_await std::move(op);
  if (!conn) {
    // An address that does not answer within the deadline gets this short text in place of the
    // longer "{label} handshake: {}". Other errors already carry the address, which
    // open_connection put in front as the label.
    if (conn.error().code == Errc::kTimeout) co_return Error(Errc::kTimeout, label + ": timed out");
    co_return Error(conn.error().code, conn.error().message);
  }
  (*conn)->close(0, "probe");
  co_return ok();
}

// Outcomes arrive in the order in which the probes finish, so each one carries the index of its
// address.
struct ProbeOutcome {
  std::size_t index = 0;
  Result<void> result;
};

// Sends an outcome whether the probe succeeded or failed, and returns ok itself. select_target
// waits for one outcome per address, so a failure reported only through the task's result would
// leave it waiting.
asio::awaitable<Result<void>> run_probe(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                        udp::endpoint remote, p2p::PeerId receiver,
                                        std::size_t index,
                                        std::shared_ptr<Channel<ProbeOutcome>> out) {
  auto op = probe(std::move(endpoint), remote, std::move(receiver));
  Result<void> result = co_await std::move(op);
  ProbeOutcome outcome;
  outcome.index = index;
  outcome.result = std::move(result);
  (void)co_await out->async_send(std::move(outcome), kQuicSenderUseTuple);
  co_return ok();
}

// The first of |addrs| whose probe succeeds; the probes still running are aborted.
asio::awaitable<Result<udp::endpoint>> select_target(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                                     std::vector<udp::endpoint> addrs,
                                                     p2p::PeerId receiver) {
  // A single address is not probed. Whether it answers is found out by the pool's connections,
  // which have the endpoint's handshake timeout and not the probe deadline.
  if (addrs.size() == 1) co_return addrs[0];
  const auto ex = co_await asio::this_coro::executor;
  // Has room for an outcome from each probe, so a probe can leave its result without waiting for a
  // reader.
  auto outcomes = std::make_shared<Channel<ProbeOutcome>>(addrs.size());
  std::vector<TaskHandle<void>> probes;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    TaskHandle<void> h = spawn_task(ex, (run_probe(endpoint, addrs[i], receiver, i, outcomes)),
                                    "data-channel probe");
    // The handles live in this coroutine, so returning with a winner drops them and ends the
    // slower probes.
    h.set_abort_on_drop(true);
    probes.push_back(std::move(h));
  }
  std::optional<std::string> last;
  // The fastest success wins, not the first in the list: if the address at index 2 of three
  // answers first, addrs[2] is returned and the other two are not waited for. When all fail, the
  // error returned is that of the probe that finished last, not of the last address.
  for (std::size_t got = 0; got < addrs.size(); ++got) {
    auto [ec, outcome] = co_await outcomes->async_receive(kQuicSenderUseTuple);
    if (ec) break;
    if (outcome.result) co_return addrs[outcome.index];
    last = outcome.result.error().message;
  }
  co_return Error(Errc::kUnavailable, last.value_or("no reachable data-channel address"));
}

// The connection and its stream are kept together from the opening until a QuicLink takes both.
struct OpenedStream {
  std::shared_ptr<quic::QuicConnection> connection;
  std::unique_ptr<p2p::Stream> stream;
};

// |i| serves only to label the errors, as in "connect[2]" and "open_bi[2]". The header is not
// written here because it holds the pool's final count, which is known only after every connection
// has been tried.
asio::awaitable<Result<OpenedStream>> open_pool_connection(
    std::shared_ptr<quic::QuicEndpoint> endpoint, udp::endpoint remote, p2p::PeerId receiver,
    std::uint32_t i) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      endpoint->settings()->handshake_timeout);
  auto op = open_connection(endpoint, remote, receiver, limit, fmt::format("connect[{}]", i));
  auto conn = co_await std::move(op);
  if (!conn) co_return std::move(conn).error();
  auto stream = co_await (*conn)->open_stream();
  // The caller gets nothing but the error on this path and could not close the connection itself.
  if (!stream) {
    (*conn)->close();
    co_return Error(stream.error().code, fmt::format("open_bi[{}]: {}", i, stream.error().message));
  }
  co_return OpenedStream{std::move(*conn), std::move(*stream)};
}

// ------------------------------------------------------------------ writers

// One pool connection's stream as its writer uses it.
class QuicLink final : public WriterLink {
 public:
  // |stream| must not be null: it is dereferenced here to build frames_.
  QuicLink(std::uint32_t index, std::shared_ptr<quic::QuicConnection> conn,
           std::shared_ptr<p2p::Stream> stream, std::shared_ptr<SenderEndpoints> owner)
      : index_(index),
        conn_(std::move(conn)),
        stream_(std::move(stream)),
        owner_(std::move(owner)),
        frames_(*stream_) {}
  // close() moves conn_ out, so this acts only on a link that was never closed.
  ~QuicLink() override {
    // A writer that is let go mid-stream: the receiver learns at once that the stream is gone.
    if (conn_) conn_->close();
  }

  protocols::ByteStream& frames() override { return frames_; }
  // Ends the sending direction only, so the receiver's reply can still be read through frames().
  asio::awaitable<Result<void>> finish() override { co_return co_await stream_->close_write(); }
  asio::awaitable<void> close(End how) override {
    if (!conn_) co_return;
    // Taking the connection out of the member first makes a second close, and the destructor, do
    // nothing. The local pointer keeps the connection alive across the wait for its stats.
    std::shared_ptr<quic::QuicConnection> conn = std::move(conn_);
    // The receiver can tell the endings apart by the reason: "done" after its reply,
    // "response-timeout" when the reply did not come in time, and a plain close for the rest.
    // Stats are logged only for an answered connection.
    if (how == End::kAnswered) {
      const quic::QuicConnectionStats stats = co_await conn->stats();
      EP_LOG_INFO(kQuicSenderLogTarget, "[DataChannel] conn[{}] stats: {}", index_,
                  quic_stats_fields(stats, /*with_lost_bytes=*/true));
      conn->close(0, "done");
    } else if (how == End::kTimedOut) {
      conn->close(0, "response-timeout");
    } else {
      conn->close();
    }
  }

 private:
  std::uint32_t index_;
  std::shared_ptr<quic::QuicConnection> conn_;
  std::shared_ptr<p2p::Stream> stream_;
  // The sockets stay open until every writer has ended.
  std::shared_ptr<SenderEndpoints> owner_;
  // Refers to *stream_, so it has to stay declared after stream_: members are initialised in the
  // order of their declaration and destroyed in reverse.
  protocols::WholeWriteStreamAdapter<p2p::Stream> frames_;
};

// The header has to be the first thing on the stream, since the receiver reads it before any
// frame. |stream| and |transfer_id| are references and must outlive the write; callers await this
// directly for that reason.
asio::awaitable<Result<void>> write_header(p2p::Stream& stream, const std::string& transfer_id,
                                           std::uint32_t index, std::uint32_t count) {
  auto header = encode_data_stream_header({transfer_id, index, count});
  if (!header) co_return std::move(header).error();
  // |bytes| points into |header|, which stays in the coroutine frame until the write has finished.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(header->data()),
                                      header->size());
  auto written = co_await stream.write(bytes);
  if (!written) {
    co_return Error(written.error().code,
                    fmt::format("write[{}]: {}", index, written.error().message));
  }
  co_return ok();
}

// Opens pool connection |index| again: a new connection to |target| from its socket, with the
// header of the pool's count.
asio::awaitable<Result<std::unique_ptr<WriterLink>>> reopen_pool_connection(
    std::shared_ptr<SenderEndpoints> owner, udp::endpoint target, p2p::PeerId receiver,
    std::string transfer_id, std::uint32_t count, std::uint32_t index) {
  // With one shared socket, every index opens from endpoint 0; with a socket per connection, index
  // 3 opens from endpoint 3. An index beyond the endpoints still held is an error and does not
  // fall back to another socket.
  const bool per_connection = owner->layout() == SocketLayout::kPerConnection;
  const std::size_t at = per_connection ? index : 0;
  if (at >= owner->endpoints().size()) {
    co_return Error(Errc::kUnavailable, "not enough prepared data-channel sockets");
  }
  auto op = open_pool_connection(owner->endpoints()[at].endpoint, target, receiver, index);
  auto opened = co_await std::move(op);
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<p2p::Stream> stream = std::move(opened->stream);
  auto headed = co_await write_header(*stream, transfer_id, index, count);
  // No QuicLink owns the connection yet, so nothing else would close it on this path.
  if (!headed) {
    opened->connection->close();
    co_return std::move(headed).error();
  }
  co_return std::unique_ptr<WriterLink>(
      std::make_unique<QuicLink>(index, std::move(opened->connection), std::move(stream), owner));
}

}  // namespace

std::string_view layout_name(SocketLayout layout) {
  return layout == SocketLayout::kShared ? "shared" : "per-connection";
}

// Runs wherever the last reference is dropped, on any thread, as the closes are only posted to the
// endpoints' strands.
SenderEndpoints::~SenderEndpoints() {
  for (const SenderEndpoint& e : endpoints_) close_endpoint(e.endpoint);
}

// Leaves the list empty, so the destructor closes none of the endpoints handed out; the caller
// becomes responsible for closing those that it does not keep.
std::vector<SenderEndpoint> SenderEndpoints::release() { return std::exchange(endpoints_, {}); }

// Removes from the back, so the indexes below |keep| still name the same sockets. A |keep| at or
// above the current size changes nothing.
void SenderEndpoints::truncate(std::size_t keep) {
  while (endpoints_.size() > keep) {
    close_endpoint(endpoints_.back().endpoint);
    endpoints_.pop_back();
  }
}

// Makes one IPv4 socket, learns its addresses and then turns it into a running client endpoint. A
// failure before that point returns an error, and the socket closes with the coroutine.
asio::awaitable<Result<SenderEndpoint>> create_sender_socket(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun) {
  // The endpoint and its connection run on a strand of their own on the connection threads, so
  // the pool's connections do their packet work at once.
  quic::Strand strand = asio::make_strand(quic::connection_pool_executor());
  udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return Error(Errc::kIo, fmt::format("bind: {}", ec.message()), ec);
  optimize_udp_buffers(socket, "sender");
  // STUN runs on the bare socket before the endpoint takes it over. The mapping is then that of
  // the port the connections will use, and no receive loop competes for the answer.
  const std::optional<StunBinding> mapped = co_await stun_binding(socket, stun);
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return Error(Errc::kIo, fmt::format("local_addr: {}", ec.message()), ec);
  SenderEndpoint out;
  out.local_port = local.port();
  // A missing mapping is not an error: the socket still has its local candidates, and
  // prepare_sender_sockets decides what a partly mapped set means.
  if (mapped) out.stun_addr = mapped->mapped;
  out.candidates = local_interface_addrs(out.local_port, out.stun_addr);
  auto parts = quic::NatAwareUdpSocket::create(std::move(socket));
  if (!parts)
    co_return Error(parts.error().code, fmt::format("endpoint: {}", parts.error().message));
  out.endpoint =
      std::make_shared<quic::QuicEndpoint>(strand, parts->socket, std::move(settings), false);
  // The endpoint is driven on its strand, so it is started there; the lambda holds a pointer of
  // its own because |out| is returned before it may have run.
  asio::post(strand, [endpoint = out.endpoint] { endpoint->start(); });
  co_return out;
}

asio::awaitable<Result<PreparedSenders>> prepare_sender_sockets(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun,
    SocketLayout layout, std::uint32_t requested_count) {
  // With the shared layout one socket is made whatever |requested_count| says; the count is
  // checked and used only for per-connection sockets.
  std::uint32_t count = 1;
  if (layout == SocketLayout::kPerConnection) {
    if (requested_count < 1 || requested_count > kMaxSenderSockets) {
      co_return Error(Errc::kInvalidInput, "per-connection sockets require 1..=32 connections");
    }
    count = requested_count;
  }
  const auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<SenderEndpoint>> made;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The sockets are made side by side, so their STUN waits overlap and do not add up.
    TaskHandle<SenderEndpoint> h =
        spawn_task(ex, create_sender_socket(settings, stun), "data-channel sender socket");
    h.set_abort_on_drop(true);
    made.push_back(std::move(h));
  }
  std::vector<SenderEndpoint> endpoints;
  std::optional<Error> failed;
  // Every task is joined even after one has failed, so that the endpoints made by the others are
  // gathered under |owner|. The error kept is the first in index order, not the first in time.
  for (auto& h : made) {
    auto one = co_await h.join();
    if (!one && !failed) failed = std::move(one).error();
    if (one) endpoints.push_back(std::move(*one));
  }
  auto owner = std::make_shared<SenderEndpoints>(std::move(endpoints), layout);
  if (failed) co_return std::move(*failed);  // |owner| closes what was made

  if (layout == SocketLayout::kPerConnection) {
    std::vector<std::size_t> unmapped;
    for (std::size_t i = 0; i < owner->endpoints().size(); ++i) {
      if (!owner->endpoints()[i].stun_addr) unmapped.push_back(i);
    }
    const std::size_t total = owner->endpoints().size();
    // Only a mixed result changes the layout. With four sockets of which 1 and 3 are unmapped,
    // socket 0 is kept as the shared one and the other three are closed, mapped socket 2 among
    // them. If none is mapped, sharing would gain nothing and the layout stays.
    if (!unmapped.empty() && unmapped.size() < total) {
      EP_LOG_WARN(kQuicSenderLogTarget,
                  "[DataChannel] STUN mapped {} of {} sender sockets (unmapped: {}); using one "
                  "shared socket so every connection stays reachable",
                  total - unmapped.size(), total, fmt::join(unmapped, ", "));
      std::vector<SenderEndpoint> kept;
      // release() empties the old owner first; otherwise replacing it below would also close the
      // endpoint that is being kept.
      for (SenderEndpoint& e : owner->release()) {
        if (kept.empty() && e.stun_addr) {
          kept.push_back(std::move(e));
        } else {
          close_endpoint(e.endpoint);
        }
      }
      owner = std::make_shared<SenderEndpoints>(std::move(kept), SocketLayout::kShared);
    }
  }

  PreparedSenders out;
  std::vector<std::string> pairs;
  for (const SenderEndpoint& e : owner->endpoints()) {
    pairs.push_back(fmt::format("({}, {})", e.local_port,
                                e.stun_addr ? text_of(*e.stun_addr) : std::string("None")));
    for (const udp::endpoint& c : e.candidates) {
      // Sockets can have candidates in common, so each address is listed once, in the order in
      // which it was first seen.
      if (std::find(out.addrs.begin(), out.addrs.end(), c) == out.addrs.end()) {
        out.addrs.push_back(c);
      }
    }
  }
  std::vector<std::string> addr_texts;
  for (const auto& a : out.addrs) addr_texts.push_back(text_of(a));
  EP_LOG_INFO(kQuicSenderLogTarget,
              "[DataChannel] Sender endpoints prepared: layout={} sockets(port, stun)=[{}] "
              "addrs=[{}]",
              layout_name(owner->layout()), fmt::join(pairs, ", "), fmt::join(addr_texts, ", "));
  out.endpoints = std::move(owner);
  co_return out;
}

namespace {

// Puts kPrepareDeadline over the whole preparation, since a slow STUN answer could otherwise hold
// up the caller.
asio::awaitable<Result<PreparedSenders>> prepare_data_channel(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun,
    SocketLayout layout, std::uint32_t requested_count) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kPrepareDeadline);
  auto prepared =
      prepare_sender_sockets(std::move(settings), std::move(stun), layout, requested_count);
  auto expired = wait_timer_quic_sender(&limit);
  auto first = co_await select(std::move(prepared), std::move(expired));
  // The index follows the order of the arguments to select: 1 is the timer, 0 the preparation's
  // own result, which may itself be an error.
  if (first.index() == 1) {
    co_return Error(Errc::kTimeout, "Data channel preparation timed out (including DNS/STUN)");
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<Result<PreparedSenders>> prepare_sender_endpoints(
    std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun,
    bool per_connection, std::uint32_t requested_count) {
  if (per_connection) {
    // |settings| and |stun| are copied here and moved only in the second attempt, which needs them
    // if this one fails.
    auto op = prepare_data_channel(settings, stun, SocketLayout::kPerConnection, requested_count);
    auto prepared = co_await std::move(op);
    // Success does not promise the per-connection layout: a partly mapped set comes back as one
    // shared socket, so callers have to ask the owner for its layout.
    if (prepared) co_return prepared;
    EP_LOG_WARN(kQuicSenderLogTarget,
                "[DataChannel] Per-connection sender sockets failed to prepare ({}); retrying "
                "with one shared socket",
                prepared.error().message);
  }
  // Any failure of the first attempt leads here, an invalid count included: a |requested_count| of
  // 0 with per-connection sockets ends with one shared socket. Each attempt has a deadline of its
  // own, so the two together can take twice kPrepareDeadline.
  auto op = prepare_data_channel(std::move(settings), std::move(stun), SocketLayout::kShared,
                                 requested_count);
  co_return co_await std::move(op);
}

// Makes one shared endpoint without asking STUN. Its mapping, its candidates and |addrs| stay
// empty, so it can connect outwards but has no address to offer.
asio::awaitable<Result<PreparedSenders>> fresh_sender_endpoint(
    std::shared_ptr<const quic::EndpointSettings> settings) {
  quic::Strand strand = asio::make_strand(quic::connection_pool_executor());
  udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return Error(Errc::kIo, fmt::format("Client endpoint bind: {}", ec.message()), ec);
  optimize_udp_buffers(socket, "sender");
  SenderEndpoint e;
  e.local_port = socket.local_endpoint(ec).port();
  auto parts = quic::NatAwareUdpSocket::create(std::move(socket));
  if (!parts) {
    co_return Error(parts.error().code, fmt::format("Client endpoint: {}", parts.error().message));
  }
  e.endpoint =
      std::make_shared<quic::QuicEndpoint>(strand, parts->socket, std::move(settings), false);
  asio::post(strand, [endpoint = e.endpoint] { endpoint->start(); });
  std::vector<SenderEndpoint> one;
  one.push_back(std::move(e));
  PreparedSenders out;
  out.endpoints = std::make_shared<SenderEndpoints>(std::move(one), SocketLayout::kShared);
  co_return out;
}

asio::awaitable<Result<QuicDataChannel>> connect_data_channel(
    std::vector<udp::endpoint> addrs, std::shared_ptr<SenderEndpoints> owner,
    std::uint32_t requested_count, std::uint32_t offered_count, std::string transfer_id,
    p2p::PeerId receiver) {
  // The smaller count wins: 8 requested against 4 offered gives 4 connections. A zero on either
  // side ends in the error below.
  const std::uint32_t n = std::min(requested_count, offered_count);
  if (n == 0) co_return Error(Errc::kInvalidInput, "data channel offer has zero connections");
  if (addrs.empty()) co_return Error(Errc::kInvalidInput, "data channel offer has no addresses");
  if (!owner || owner->endpoints().empty()) {
    co_return Error(Errc::kUnavailable, "not enough prepared data-channel sockets");
  }
  const bool per_connection = owner->layout() == SocketLayout::kPerConnection;
  if (per_connection) {
    if (owner->endpoints().size() < n) {
      co_return Error(Errc::kUnavailable, "not enough prepared data-channel sockets");
    }
    // Sockets beyond |n| would stay idle, so they are closed now: of 8 prepared for a pool of 4,
    // the first four remain. The ports are collected only afterwards, so the log names just the
    // sockets still held.
    owner->truncate(n);
  }
  std::vector<std::uint16_t> ports;
  for (const SenderEndpoint& e : owner->endpoints()) ports.push_back(e.local_port);
  const auto started = std::chrono::steady_clock::now();
  // |addrs| is moved into select_target next, so its size is taken while it is still there.
  const std::size_t offered_addrs = addrs.size();

  // Only endpoint 0 does the probing, and the address it finds is used for the whole pool.
  auto pick = select_target(owner->endpoints()[0].endpoint, std::move(addrs), receiver);
  auto chosen = co_await std::move(pick);
  if (!chosen) co_return std::move(chosen).error();
  const udp::endpoint target = *chosen;
  EP_LOG_INFO(kQuicSenderLogTarget, "[DataChannel] selected {} of {} candidate(s)", text_of(target),
              offered_addrs);

  const auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<OpenedStream>> opening;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& endpoint = owner->endpoints()[per_connection ? i : 0].endpoint;
    // The connections open at the same time and are joined below in index order, so the time to
    // connect is about that of the slowest one and not the sum.
    TaskHandle<OpenedStream> h = spawn_task(ex, open_pool_connection(endpoint, target, receiver, i),
                                            "data-channel connection");
    h.set_abort_on_drop(true);
    opening.push_back(std::move(h));
  }
  // A connection that fails is left out as long as another opened: the transfer goes on over
  // the connections it has.
  std::vector<OpenedStream> opened;
  std::optional<Error> first_error;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto one = co_await opening[i].join();
    if (one) {
      opened.push_back(std::move(*one));
      continue;
    }
    Error e = std::move(one).error();
    EP_LOG_WARN(kQuicSenderLogTarget,
                "[DataChannel] connection {}/{} failed ({}), continuing with the others", i + 1, n,
                e.message);
    if (!first_error) first_error = std::move(e);
  }
  // |n| is at least 1, so an empty |opened| means that at least one join failed and first_error is
  // set.
  if (opened.empty()) co_return std::move(*first_error);

  // The pool is renumbered over the connections that opened. If one of four failed, the headers
  // say 0, 1 and 2 of 3, without a gap, so the receiver is not told of a connection that does not
  // exist.
  const auto m = static_cast<std::uint32_t>(opened.size());
  QuicDataChannel channel;
  channel.owner = owner;
  for (std::uint32_t i = 0; i < m; ++i) {
    auto written = co_await write_header(*opened[i].stream, transfer_id, i, m);
    // Unlike a connection that fails to open, a failed header gives up the whole channel: the
    // headers already sent have announced |m| connections.
    if (!written) {
      // Connections before |i| have moved into the channel already.
      for (auto& c : channel.connections) c.connection->close();
      for (std::uint32_t j = i; j < m; ++j) opened[j].connection->close();
      co_return std::move(written).error();
    }
    channel.connections.push_back(
        QuicChannelConnection{std::move(opened[i].connection), std::move(opened[i].stream)});
  }
  // The callback holds |owner| by value, so the sockets stay open as long as any copy of it
  // exists. It keeps |m| as well, so a reopened stream announces the same count as the rest of the
  // pool.
  channel.reopen = [owner, target, receiver, transfer_id, m](std::uint32_t index) {
    return reopen_pool_connection(owner, target, receiver, transfer_id, m, index);
  };
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EP_LOG_INFO(kQuicSenderLogTarget, "[DataChannel] Pool connected: {} connections in {}ms", m,
              elapsed.count());
  EP_LOG_INFO(kQuicSenderLogTarget,
              "[DataChannelSockets] transfer_id={} layout={} connections={} socket_count={} "
              "local_ports=[{}]",
              transfer_id, layout_name(owner->layout()), m, owner->endpoints().size(),
              fmt::join(ports, ", "));
  co_return channel;
}

// Takes the channel apart: each connection and stream moves into a QuicLink of its own, while the
// socket owner, the reopen callback, the key and the pool are copied for each writer. The caller
// feeds chunks into out.connections and learns the result from out.finish.
transfer::DataChannelSenders spawn_quic_sender_tasks(
    const asio::any_io_executor& ex, QuicDataChannel channel, std::optional<transfer::ChunkKey> key,
    std::uint64_t queue_depth, std::shared_ptr<BlockingPool> pool, transfer::ChunkRefetch refetch,
    ReopenPolicy policy) {
  transfer::DataChannelSenders out;
  std::vector<TaskHandle<Result<std::uint32_t>>> tasks;
  // The capacity applies to each queue and not to the pool as a whole, so what can be waiting
  // grows with the number of connections.
  const std::size_t capacity = writer_queue_capacity(queue_depth);
  for (std::size_t i = 0; i < channel.connections.size(); ++i) {
    auto queue = std::make_shared<transfer::DataChannelQueue>(capacity);
    // The queue has two holders, the caller that fills it and the writer that drains it, and its
    // place in this list matches the writer's index.
    out.connections.push_back(queue);
    const auto index = static_cast<std::uint32_t>(i);
    ConnectionWriter w;
    w.index = index;
    w.link = std::make_unique<QuicLink>(index, std::move(channel.connections[i].connection),
                                        std::move(channel.connections[i].stream), channel.owner);
    w.reopen = channel.reopen;
    w.queue = queue;
    w.key = key;
    w.pool = pool;
    w.refetch = refetch;
    w.policy = policy;
    w.texts = &kQuicWriterTexts;
    tasks.push_back(
        spawn_task(ex, run_connection_writer(std::move(w)), "quic data-channel writer"));
    // A send that lets its channel go (its collector aborted) ends its writers with it.
    tasks.back().set_abort_on_drop(true);
  }
  // The writers' handles move into the collector, so out.finish is what keeps the writers running
  // from here on.
  out.finish = spawn_task(ex, collect_connection_outcomes(std::move(tasks), "conn"),
                          "quic data-channel collector");
  return out;
}

}  // namespace tarnbeck::datachannel
