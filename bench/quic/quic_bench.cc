// Bulk throughput of one QUIC connection (one stream) on loopback, against the TCP + Noise +
// Yamux stack over one TCP connection in the same run. Each iteration sends kBulkBytes from one
// node to the other and waits until the receiver has read them all. The QUIC case also reports
// how many datagrams each socket call carried (batching and segmentation offload at work), and
// the run ends with the ratio of the two throughputs. Both stacks run on one network thread and
// loopback's kernel work happens in this process, so the process's CPU time per byte is a second
// measure that a loaded machine disturbs less than wall time (cpu_MB_per_s).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>

#include "core/p2p/noise.h"
#include "core/p2p/tcp_transport.h"
#include "core/p2p/yamux.h"
#include "quic-transport/transport.h"

namespace {

namespace asio = boost::asio;
using namespace tarnbeck;

// Must stay a multiple of kWriteSize: send_bulk writes whole chunks only, and run_bulk compares
// the received total for equality. Here 67,108,864 / 262,144 gives exactly 256 writes.
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kWriteSize = 256u << 10;

struct Pair {
  std::shared_ptr<p2p::MuxedConnection> sender;
  std::shared_ptr<p2p::MuxedConnection> receiver;
  // Held as shared_ptr<void> so that objects of unrelated types share one list; each pointer still
  // destroys its object as the type it was created with.
  std::vector<std::shared_ptr<void>> keep;  // transports and listeners
};

// One background network thread for the whole run.
struct Net {
  asio::io_context io;
  // Keeps run() from returning while no coroutine is pending, as between two benchmarks.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Declared last because the thread starts in this initializer and uses io at once, so io and
  // guard must already exist.
  std::thread thread{[this] { io.run(); }};
  // stop() makes run() return even if operations are still pending, and the join must finish
  // before io is destroyed.
  ~Net() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// Built on first use and destroyed after main returns, so both benchmarks share the one thread.
Net& net() {
  static Net n;
  return n;
}

// Listens on b, dials from a, then takes the matching inbound connection from b's listener. Both
// ends come out already multiplexed, so no handshake or Yamux step follows as in make_tcp_pair.
asio::awaitable<Pair> make_quic_pair() {
  auto ex = net().io.get_executor();
  auto key_a = p2p::Ed25519KeyPair::generate();
  auto key_b = p2p::Ed25519KeyPair::generate();
  quic::NatSettings nat;
  nat.keepalive_interval = std::chrono::milliseconds(0);
  auto a =
      quic::GenTransport::create(ex, std::move(*quic::agent_quic_transport_config(*key_a)), nat);
  auto b =
      quic::GenTransport::create(ex, std::move(*quic::agent_quic_transport_config(*key_b)), nat);
  // Port 0 lets the system pick a free port, so the address to dial is known only from the
  // listener's first event.
  auto listen_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  auto listener = co_await b.transport->listen(listen_addr);
  auto first = co_await (*listener)->next_event();
  auto addr = std::get<p2p::ListenerEvent::NewAddress>(first.event).addr;
  auto dialled = co_await a.transport->dial(addr, std::nullopt);
  std::shared_ptr<p2p::MuxedConnection> inbound;
  // Passes over events of other kinds until the dialled connection shows up on the listening side.
  while (!inbound) {
    auto e = co_await (*listener)->next_event();
    if (auto* in = std::get_if<p2p::ListenerEvent::Incoming>(&e.event)) {
      inbound = std::get<std::shared_ptr<p2p::MuxedConnection>>(in->connection);
    }
  }
  Pair p;
  p.sender = std::get<std::shared_ptr<p2p::MuxedConnection>>(*dialled);
  p.receiver = inbound;
  p.keep = {a.transport, b.transport, std::shared_ptr<p2p::Listener>(std::move(*listener))};
  co_return p;
}

// Does by hand what the QUIC transport does inside: gets a raw TCP connection, runs Noise on both
// ends, then starts Yamux on the encrypted streams.
asio::awaitable<Pair> make_tcp_pair() {
  auto ex = net().io.get_executor();
  auto key_a = p2p::Ed25519KeyPair::generate();
  auto key_b = p2p::Ed25519KeyPair::generate();
  auto noise_a = *p2p::NoiseIdentity::create(*key_a);
  auto noise_b = *p2p::NoiseIdentity::create(*key_b);
  auto tcp = std::make_shared<p2p::TcpTransport>(ex);
  auto listen_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto listener = co_await tcp->listen(listen_addr);
  auto first = co_await (*listener)->next_event();
  auto addr = std::get<p2p::ListenerEvent::NewAddress>(first.event).addr;
  auto dialled = co_await tcp->dial(addr, std::nullopt);
  p2p::RawConnection inbound_raw;
  for (;;) {
    auto e = co_await (*listener)->next_event();
    if (auto* in = std::get_if<p2p::ListenerEvent::Incoming>(&e.event)) {
      inbound_raw = std::move(std::get<p2p::RawConnection>(in->connection));
      break;
    }
  }
  auto outbound_raw = std::move(std::get<p2p::RawConnection>(*dialled));
  // Both handshakes run at once: each side waits for the other's messages.
  struct Responder {
    // Doubles as the finished flag: empty until the responder's handshake has ended, whether it
    // succeeded or failed.
    std::optional<Result<p2p::SecuredStream>> result;
    asio::steady_timer done;
  };
  auto responder = std::make_shared<Responder>(Responder{std::nullopt, asio::steady_timer(ex)});
  // The timer serves as an event, not a clock: it never expires by itself, and cancel() wakes
  // whoever waits on it.
  responder->done.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex,
                 p2p::noise_handshake(std::move(inbound_raw.stream), noise_b, false, std::nullopt),
                 [responder](std::exception_ptr, Result<p2p::SecuredStream> r) {
                   // The result is stored before the cancel, so a woken waiter finds it set.
                   responder->result.emplace(std::move(r));
                   responder->done.cancel();
                 });
  // An awaitable does not start until it is awaited, so the initiator first runs at the co_await
  // below. The responder has to be spawned before that, since this coroutine then stays suspended
  // until the initiator is done.
  auto initiator_op =
      p2p::noise_handshake(std::move(outbound_raw.stream), noise_a, true, std::nullopt);
  auto secured_a = co_await std::move(initiator_op);
  // Checks the result before waiting: if the responder finished first, its cancel() woke nobody
  // and a wait begun now would never end. With a single network thread nothing can slip in between
  // check and wait. as_tuple returns the cancellation as a value instead of throwing it.
  while (!responder->result) {
    co_await responder->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto& secured_b = *responder->result;
  Pair p;
  p.sender = p2p::start_yamux(std::move(secured_a->stream), true, secured_a->remote_peer, {}, {},
                              asio::make_strand(ex));
  p.receiver = p2p::start_yamux(std::move(secured_b->stream), false, secured_b->remote_peer, {}, {},
                                asio::make_strand(ex));
  p.keep = {tcp, std::shared_ptr<p2p::Listener>(std::move(*listener))};
  co_return p;
}

// Opens a new stream on the existing connection for each transfer and returns true only once the
// receiver's acknowledgement has arrived.
asio::awaitable<bool> send_bulk(std::shared_ptr<p2p::MuxedConnection> c) {
  auto stream = co_await c->open_stream();
  if (!stream) co_return false;
  std::vector<std::uint8_t> chunk(kWriteSize, 0x5a);
  const std::span<const std::uint8_t> bytes(chunk);
  for (std::size_t sent = 0; sent < kBulkBytes; sent += kWriteSize) {
    if (!co_await (*stream)->write(bytes)) co_return false;
  }
  // Ends the sending direction only. The receiver's loop stops on this end of stream and then
  // answers; without it both sides would wait for each other.
  if (!co_await (*stream)->close_write()) co_return false;
  // Wait for the receiver's one-byte acknowledgement so the whole transfer is timed.
  std::uint8_t ack;
  const std::span<std::uint8_t> into(&ack, 1);
  auto n = co_await (*stream)->read_some(into);
  co_return n&&* n == 1;
}

// Returns the number of bytes read, or 0 if no stream could be accepted.
asio::awaitable<std::size_t> receive_bulk(std::shared_ptr<p2p::MuxedConnection> c) {
  auto stream = co_await c->accept_stream();
  if (!stream) co_return 0;
  std::vector<std::uint8_t> buf(kWriteSize);
  const std::span<std::uint8_t> into(buf);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await (*stream)->read_some(into);
    if (!n || *n == 0) break;
    total += *n;
  }
  // Sent after a read error too, so the acknowledgement alone does not prove a full transfer;
  // run_bulk also compares the total.
  const std::uint8_t ack = 1;
  const std::span<const std::uint8_t> out(&ack, 1);
  (void)co_await (*stream)->write(out);
  (void)co_await (*stream)->close_write();
  co_return total;
}

// Throughput of each case over all its runs, for the closing ratio.
struct Measured {
  // Sums over all calls, because the library may run a benchmark function several times while it
  // looks for a suitable iteration count.
  double bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // of the whole process
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
  double cpu_rate() const { return cpu_seconds > 0 ? bytes / cpu_seconds : 0; }
};
// Written by run_bulk and read by main after the benchmarks have ended. A case that was filtered
// out stays at zero.
Measured quic_measured, tcp_measured;

// Times the loop itself, besides the library's own timing, so that main can compare the two cases.
// Connection setup happens before the call and is not counted.
void run_bulk(benchmark::State& state, Pair& pair, Measured& measured) {
  auto ex = net().io.get_executor();
  const auto started = std::chrono::steady_clock::now();
  const std::clock_t cpu_started = std::clock();
  for (auto _ : state) {
    // Both coroutines run on the network thread while this thread blocks on the futures. Blocking
    // like this on the network thread itself would deadlock.
    auto received = asio::co_spawn(ex, receive_bulk(pair.receiver), asio::use_future);
    auto sent = asio::co_spawn(ex, send_bulk(pair.sender), asio::use_future);
    if (!sent.get() || received.get() != kBulkBytes) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // std::clock counts the CPU time of the whole process, so the network thread's work is included
  // although this thread mostly waits.
  const double cpu = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
  const double bytes = static_cast<double>(state.iterations() * kBulkBytes);
  measured.bytes += bytes;
  measured.seconds += took.count();
  measured.cpu_seconds += cpu;
  // Decimal megabytes: one 64 MiB transfer costing 0.1 CPU seconds gives 67.1 / 0.1 = 671.
  state.counters["cpu_MB_per_s"] = cpu > 0 ? bytes / cpu / 1e6 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

asio::awaitable<quic::QuicConnectionStats> udp_stats(std::shared_ptr<p2p::MuxedConnection> c) {
  // The variable does not hide the namespace of the same name, since lookup before :: ignores
  // variables. A connection of another type yields zeroed statistics.
  auto quic = std::dynamic_pointer_cast<quic::QuicConnection>(c);
  if (!quic) co_return quic::QuicConnectionStats{};
  co_return co_await quic->stats();
}

// Average datagrams per socket call, for example 1000 datagrams in 50 calls give 20; zero calls
// give 0 instead of a division by zero.
double per_call(std::uint64_t datagrams, std::uint64_t calls) {
  return calls ? static_cast<double>(datagrams) / static_cast<double>(calls) : 0;
}

void BM_QuicBulk(benchmark::State& state) {
  auto pair = asio::co_spawn(net().io.get_executor(), make_quic_pair(), asio::use_future).get();
  run_bulk(state, pair, quic_measured);
  auto ex = net().io.get_executor();
  // Transmit figures come from the sending end and receive figures from the other, as that is
  // where the bulk data flows. They are read before the connections are closed.
  const auto sent = asio::co_spawn(ex, udp_stats(pair.sender), asio::use_future).get();
  const auto received = asio::co_spawn(ex, udp_stats(pair.receiver), asio::use_future).get();
  state.counters["tx_dgrams_per_call"] = per_call(sent.udp_tx_datagrams, sent.udp_tx_ios);
  state.counters["rx_dgrams_per_call"] = per_call(received.udp_rx_datagrams, received.udp_rx_ios);
  pair.sender->close();
  pair.receiver->close();
}

void BM_TcpNoiseYamuxBulk(benchmark::State& state) {
  auto pair = asio::co_spawn(net().io.get_executor(), make_tcp_pair(), asio::use_future).get();
  run_bulk(state, pair, tcp_measured);
  pair.sender->close();
  pair.receiver->close();
}

// Real time decides the iteration count, because the transfer runs on the network thread and the
// CPU time of the benchmark thread would show little of it.
BENCHMARK(BM_TcpNoiseYamuxBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A ratio needs both cases, so nothing is printed when a filter left one out. For example, 300
  // MB/s against 600 MB/s prints 0.50.
  if (quic_measured.rate() > 0 && tcp_measured.rate() > 0) {
    std::printf("QUIC %.0f MB/s, TCP+Noise+Yamux %.0f MB/s: ratio %.2f (goal at least 0.50)\n",
                quic_measured.rate() / 1e6, tcp_measured.rate() / 1e6,
                quic_measured.rate() / tcp_measured.rate());
    std::printf("per CPU second: QUIC %.0f MB, TCP+Noise+Yamux %.0f MB: ratio %.2f\n",
                quic_measured.cpu_rate() / 1e6, tcp_measured.cpu_rate() / 1e6,
                quic_measured.cpu_rate() / tcp_measured.cpu_rate());
  }
  return 0;
}
