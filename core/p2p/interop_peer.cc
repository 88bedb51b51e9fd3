// A command-line peer for the interoperability tests (testing/interop): it speaks this stack over
// TCP (Noise, Yamux, identify) and an echo protocol, and reports what happens as JSON lines on
// standard output, the same lines as the independent peer testing/interop/peer.mjs prints.
//
//   p2p_interop_peer listen                 listen on 127.0.0.1, serve echo until stdin closes
//   p2p_interop_peer dial <multiaddr> <n>   identify the peer, echo n bytes, then exit
//
// Exit code 0 on success, 1 on a failure, 2 for bad arguments; it gives up after 120 s.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/p2p/bytes_codec.h"
#include "core/p2p/identify.h"
#include "core/p2p/request_response.h"
#include "core/p2p/tcp_transport.h"

namespace tarnbeck::p2p {
namespace {

using Echo = RequestResponse<BytesCodec>;
// Protocol ids are compared as whole strings during negotiation, so the other peer has to serve
// exactly this one for the echo to be accepted.
constexpr std::string_view kEchoProtocol = "/tarnbeck/interop-echo/1.0.0";

// std::endl flushes after each line, so a test reading through a pipe gets an event when it
// happens and not when a buffer fills.
void emit(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

// Fills n bytes from their index, so a lost, repeated or shifted byte shows up when the echo is
// compared. Byte 0 is 7, byte 1 is 38, byte 8 is 255 and byte 9 wraps from 286 to 30. The sequence
// repeats after 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
  return b;
}

// State shared by the coroutines, the event sinks and the time limit. The two queues hand events
// from the sinks to run_dial(), which waits on them in turn.
struct Peer {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Identify> identify;
  std::shared_ptr<Echo> echo;
  std::shared_ptr<EventQueue<IdentifyEvent>> identified;
  std::shared_ptr<EventQueue<Echo::Event>> echo_results;
  // Starts as failure, so a path that ends early needs no assignment; the end of stdin or a
  // matching echo sets it to 0.
  int exit_code = 1;
};

asio::awaitable<void> on_identify(std::shared_ptr<EventQueue<IdentifyEvent>> q, IdentifyEvent e) {
  if (auto* r = std::get_if<IdentifyEvent::Received>(&e.event)) {
    emit({{"event", "identify"},
          {"peer_id", r->peer.to_base58()},
          {"protocol_version", r->info.protocol_version},
          {"agent_version", r->info.agent_version}});
  } else if (auto* f = std::get_if<IdentifyEvent::Failed>(&e.event)) {
    emit({{"event", "error"}, {"message", "identify: " + f->error.to_string()}});
  }
  // The event is moved away last, because r and f above point into it.
  q->push(std::move(e));
  co_return;
}

// Answers inbound requests on the spot and queues the other events for run_dial(). The behaviour
// arrives as a strong pointer made for this one event, which keeps it alive while the reply is
// handed over.
asio::awaitable<void> on_echo(std::shared_ptr<Echo> echo,
                              std::shared_ptr<EventQueue<Echo::Event>> q, Echo::Event e) {
  if (auto* req = std::get_if<Echo::Event::InboundRequest>(&e.event); req && echo) {
    // The size is taken before the request is moved into the reply, since a moved-from buffer no
    // longer tells it.
    const std::size_t n = req->request.size();
    echo->send_response(std::move(req->channel), std::move(req->request));
    emit({{"event", "echoed"}, {"bytes", n}});
    co_return;
  }
  if (auto* f = std::get_if<Echo::Event::InboundFailure>(&e.event)) {
    emit({{"event", "error"}, {"message", "echo: " + stream_failure_text(f->kind, f->error)}});
  }
  q->push(std::move(e));
}

// Reads and discards stdin until a read fails, with end of file reported as an error code too.
// That is how a test asks the listener to stop, so it counts as success.
asio::awaitable<void> watch_stdin(std::shared_ptr<Peer> p,
                                  std::shared_ptr<asio::posix::stream_descriptor> in) {
  char buf[256];
  for (;;) {
    auto [ec, n] =
        co_await in->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Gives descriptor 0 back without closing it; the destructor would otherwise close the process's
  // stdin.
  in->release();
  p->exit_code = 0;
  p->swarm->shutdown();
}

asio::awaitable<void> run_listen(std::shared_ptr<Peer> p,
                                 std::shared_ptr<asio::posix::stream_descriptor> in) {
  // Port 0 lets the system pick a free port, so runs side by side don't collide. The real port is
  // known only after binding, hence the wait below.
  Multiaddr where = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto id = co_await p->swarm->listen(std::move(where));
  if (!id) {
    emit({{"event", "error"}, {"message", id.error().to_string()}});
    p->swarm->shutdown();
    co_return;
  }
  // The bound address shows up among the listen addresses once the listener reports it.
  asio::steady_timer t(p->swarm->executor());
  while (p->swarm->listen_addrs().empty()) {
    // Waiting on a timer gives the executor back between checks; a bare loop would keep the
    // listener from making progress on the same thread.
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Each address gets the local peer id appended, because the dial mode takes the peer it expects
  // from the address it is given.
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : p->swarm->listen_addrs())
    addrs.push_back(a.with_peer_id(p->swarm->local_peer()).to_string());
  emit({{"event", "listening"}, {"peer_id", p->swarm->local_peer().to_base58()}, {"addrs", addrs}});
  co_await watch_stdin(p, std::move(in));
}

asio::awaitable<void> run_dial(std::shared_ptr<Peer> p, Multiaddr addr, std::size_t bytes) {
  // A dialer has no addresses to offer, but prints the same event with an empty list so that a
  // reader learns its peer id in the same way in both modes.
  emit({{"event", "listening"},
        {"peer_id", p->swarm->local_peer().to_base58()},
        {"addrs", nlohmann::json::array()}});
  auto remote = addr.peer_id();
  auto started = p->swarm->dial({remote, {addr}});
  if (!started || !remote) {
    emit({{"event", "error"},
          {"message",
           started ? std::string("address names no peer") : started.error().to_string()}});
    p->swarm->shutdown();
    co_return;
  }
  // Identify events about other peers, and failures, are skipped. Each pass waits up to 20 s
  // afresh, so this is a limit on silence and not on the whole loop.
  for (;;) {
    auto e = co_await p->identified->pop_for(std::chrono::seconds(20));
    if (!e) {
      emit({{"event", "error"}, {"message", "no identify from the remote"}});
      p->swarm->shutdown();
      co_return;
    }
    if (auto* r = std::get_if<IdentifyEvent::Received>(&e->event); r && r->peer == *remote) break;
  }
  Bytes data = pattern(bytes);
  p->echo->send_request(*remote, data);
  // Waits for the outcome of the one request sent above; other queued events, such as an inbound
  // failure, are passed over.
  for (;;) {
    auto e = co_await p->echo_results->pop_for(std::chrono::seconds(60));
    if (!e) {
      emit({{"event", "echo"}, {"ok", false}, {"bytes", 0}});
      break;
    }
    if (auto* r = std::get_if<Echo::Event::InboundResponse>(&e->event)) {
      const bool same = r->response == data;
      emit({{"event", "echo"}, {"ok", same}, {"bytes", r->response.size()}});
      // A response with different bytes is still reported, with ok false, but leaves the exit code
      // at 1.
      if (same) p->exit_code = 0;
      break;
    }
    if (auto* f = std::get_if<Echo::Event::OutboundFailure>(&e->event)) {
      emit({{"event", "error"},
            {"message",
             "echo: " + stream_failure_text(f->kind, f->error) + ": " + f->error.to_string()}});
      break;
    }
  }
  p->swarm->shutdown();
}

// Builds the swarm and its behaviours, starts one coroutine for the chosen mode and runs the event
// loop on this thread until it has no work left.
int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "listen" && argc == 2) && !(mode == "dial" && argc == 4)) {
    std::cerr << "usage: p2p_interop_peer listen | dial <multiaddr> <bytes>\n";
    return 2;
  }
  asio::io_context io;
  auto key = Ed25519KeyPair::generate();
  if (!key) return 1;
  auto swarm = Swarm::create(io.get_executor(), *key);
  if (!swarm) return 1;
  auto p = std::make_shared<Peer>();
  p->swarm = *swarm;
  p->swarm->add_transport(std::make_shared<TcpTransport>(io.get_executor()));
  p->identify = Identify::create(p->swarm, *key);
  p->echo = Echo::create(p->swarm, {std::string(kEchoProtocol), 100, std::chrono::seconds(60)});
  p->identified = std::make_shared<EventQueue<IdentifyEvent>>(p->swarm->executor());
  p->echo_results = std::make_shared<EventQueue<Echo::Event>>(p->swarm->executor());
  // Both sinks are set before a coroutine can listen or dial, so the first events already find
  // their queue.
  p->identify->set_event_sink(
      [q = p->identified](IdentifyEvent e) { return on_identify(q, std::move(e)); });
  // The sink holds the behaviour weakly: the behaviour owns its sink.
  p->echo->set_event_sink([weak = std::weak_ptr<Echo>(p->echo), q = p->echo_results](
                              Echo::Event e) { return on_echo(weak.lock(), q, std::move(e)); });

  asio::steady_timer limit(io, std::chrono::seconds(120));
  // Cancelling the timer also calls this handler, with an error code set; without the check a
  // normal finish would be reported as a timeout and its exit code overwritten.
  limit.async_wait([p](const boost::system::error_code& ec) {
    if (ec) return;
    emit({{"event", "error"}, {"message", "time limit reached"}});
    p->exit_code = 1;
    p->swarm->shutdown();
  });
  if (mode == "listen") {
    auto in = std::make_shared<asio::posix::stream_descriptor>(p->swarm->executor(), 0);
    asio::co_spawn(p->swarm->executor(), run_listen(p, in),
                   [&limit](std::exception_ptr) { limit.cancel(); });
  } else {
    auto addr = Multiaddr::parse(argv[2]);
    if (!addr) {
      std::cerr << addr.error().to_string() << "\n";
      return 2;
    }
    const std::size_t bytes = std::stoull(argv[3]);
    // The timer counts as pending work, so it is cancelled when the coroutine ends; io.run() would
    // otherwise stay until the 120 s are over. The reference to limit holds because io.run()
    // returns before this function does.
    asio::co_spawn(p->swarm->executor(), run_dial(p, *addr, bytes),
                   [&limit](std::exception_ptr) { limit.cancel(); });
  }
  io.run();
  return p->exit_code;
}

}  // namespace
}  // namespace tarnbeck::p2p

int main(int argc, char** argv) { return tarnbeck::p2p::run(argc, argv); }
