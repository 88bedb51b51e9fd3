// Throughput of the peer-to-peer stack on loopback: one Yamux stream over Noise over TCP, and
// eight streams in parallel on one connection, against a plain TCP socket copy measured in the
// same run. Sender and receiver run on io_contexts of their own, each on its own thread, as two
// processes would. Run a release build: p2p_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "core/p2p/noise.h"
#include "core/p2p/tcp_transport.h"
#include "core/p2p/yamux.h"

namespace tarnbeck::p2p {
namespace {

using tcp = asio::ip::tcp;
constexpr std::size_t kChunk = 1024 * 1024;

// Two io_contexts, each run by a thread of its own.
struct Loops {
  asio::io_context a, b;
  asio::executor_work_guard<asio::io_context::executor_type> ga = asio::make_work_guard(a),
                                                             gb = asio::make_work_guard(b);
  std::thread ta{[this] { a.run(); }}, tb{[this] { b.run(); }};
  ~Loops() {
    ga.reset();
    gb.reset();
    a.stop();
    b.stop();
    ta.join();
    tb.join();
  }
};

// A connected pair: first socket on |a|, second on |b|.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& a, asio::io_context& b) {
  tcp::acceptor acc(b, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(asio::make_strand(a)), server(asio::make_strand(b));
  client.connect(acc.local_endpoint());
  acc.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

asio::awaitable<std::size_t> drain(Stream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

asio::awaitable<bool> fill(Stream& s, std::size_t bytes) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    auto w =
        co_await s.write(std::span<const std::uint8_t>(buf.data(), std::min(kChunk, bytes - sent)));
    if (!w) co_return false;
  }
  co_return static_cast<bool>(co_await s.close_write());
}

void BM_PlainTcp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Loops loops;
  for (auto _ : state) {
    auto [c, s] = socket_pair(loops.a, loops.b);
    TcpStream sender(std::move(c)), receiver(std::move(s));
    auto got = asio::co_spawn(loops.b, drain(receiver), asio::use_future);
    auto ok = asio::co_spawn(loops.a, fill(sender, bytes), asio::use_future);
    if (!ok.get() || got.get() != bytes) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

struct MuxPair {
  std::shared_ptr<MuxedConnection> client, server;
};

MuxPair secure_pair(Loops& loops) {
  auto [c, s] = socket_pair(loops.a, loops.b);
  auto ka = *Ed25519KeyPair::generate();
  auto kb = *Ed25519KeyPair::generate();
  auto na = *NoiseIdentity::create(ka);
  auto nb = *NoiseIdentity::create(kb);
  std::unique_ptr<Stream> cs = std::make_unique<TcpStream>(std::move(c));
  std::unique_ptr<Stream> ss = std::make_unique<TcpStream>(std::move(s));
  auto fa = asio::co_spawn(loops.a, noise_handshake(std::move(cs), na, true, std::nullopt),
                           asio::use_future);
  auto fb = asio::co_spawn(loops.b, noise_handshake(std::move(ss), nb, false, std::nullopt),
                           asio::use_future);
  auto ra = fa.get();
  auto rb = fb.get();
  MuxPair p;
  p.client =
      start_yamux(std::move(ra->stream), true, ra->remote_peer, {}, {}, asio::make_strand(loops.a));
  p.server = start_yamux(std::move(rb->stream), false, rb->remote_peer, {}, {},
                         asio::make_strand(loops.b));
  return p;
}

using Streams = std::vector<std::unique_ptr<Stream>>;

asio::awaitable<Streams> accept_n(std::shared_ptr<MuxedConnection> conn, int n) {
  Streams out;
  for (int i = 0; i < n; ++i) {
    auto s = co_await conn->accept_stream();
    if (!s) break;
    out.push_back(std::move(*s));
  }
  co_return out;
}

asio::awaitable<Streams> open_n(std::shared_ptr<MuxedConnection> conn, int n) {
  Streams out;
  for (int i = 0; i < n; ++i) {
    auto s = co_await conn->open_stream();
    if (!s) break;
    out.push_back(std::move(*s));
  }
  co_return out;
}

void BM_YamuxNoise(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  Loops loops;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = secure_pair(loops);
    auto accepted = asio::co_spawn(loops.b, accept_n(p.server, streams), asio::use_future);
    Streams out = asio::co_spawn(loops.a, open_n(p.client, streams), asio::use_future).get();
    Streams in = accepted.get();
    if (in.size() != static_cast<std::size_t>(streams) || out.size() != in.size()) {
      state.SkipWithError("streams not opened");
      break;
    }
    state.ResumeTiming();
    std::vector<std::future<std::size_t>> got;
    std::vector<std::future<bool>> sent;
    for (auto& s : in) got.push_back(asio::co_spawn(loops.b, drain(*s), asio::use_future));
    for (auto& s : out)
      sent.push_back(asio::co_spawn(loops.a, fill(*s, bytes / in.size()), asio::use_future));
    std::size_t total = 0;
    bool ok = true;
    for (auto& f : sent) ok = f.get() && ok;
    for (auto& f : got) total += f.get();
    if (!ok || total != bytes) state.SkipWithError("transfer failed");
    state.PauseTiming();
    in.clear();
    out.clear();
    p.client->close();
    p.server->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr std::int64_t kGiB = 1024 * 1024 * 1024;
BENCHMARK(BM_PlainTcp)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_YamuxNoise)
    ->Args({kGiB, 1})
    ->Args({kGiB, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace tarnbeck::p2p

BENCHMARK_MAIN();
