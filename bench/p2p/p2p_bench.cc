// Throughput of the peer-to-peer stack on loopback, each layer against the one below it in the
// same run: a plain TCP socket copy, one Noise connection without Yamux, one Yamux stream over
// Noise over TCP, eight streams in parallel on one connection, and iperf3 (when installed) as the
// reference for what one TCP connection on this machine can carry. Sender and receiver run on
// io_contexts of their own, each on its own thread, as two processes would. After the table it
// prints the medians' ratios: one Yamux stream against Noise alone, and against iperf3.
// Run a release build: p2p_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/p2p/noise.h"
#include "core/p2p/tcp_transport.h"
#include "core/p2p/yamux.h"
#include "platform/child_process.h"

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
  // CPU time the two threads have used so far, in seconds. On a loaded machine this says more
  // about the cost per byte than the wall-clock rate does.
  std::pair<double, double> cpu() {
    auto of = [](asio::io_context& io) {
      return asio::post(io, asio::use_future([] {
                          timespec ts{};
                          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                          return static_cast<double>(ts.tv_sec) +
                                 static_cast<double>(ts.tv_nsec) / 1e9;
                        }))
          .get();
    };
    return {of(a), of(b)};
  }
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

// Sender's and receiver's CPU seconds per GiB moved since |start|, handshakes included.
void report_cpu(benchmark::State& state, Loops& loops, std::pair<double, double> start,
                std::size_t bytes) {
  const auto end = loops.cpu();
  const double gib =
      static_cast<double>(state.iterations()) * static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  state.counters["snd_cpu_s/GiB"] = (end.first - start.first) / gib;
  state.counters["rcv_cpu_s/GiB"] = (end.second - start.second) / gib;
}

void BM_PlainTcp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Loops loops;
  const auto cpu_start = loops.cpu();
  for (auto _ : state) {
    auto [c, s] = socket_pair(loops.a, loops.b);
    TcpStream sender(std::move(c)), receiver(std::move(s));
    auto got = asio::co_spawn(loops.b, drain(receiver), asio::use_future);
    auto ok = asio::co_spawn(loops.a, fill(sender, bytes), asio::use_future);
    if (!ok.get() || got.get() != bytes) state.SkipWithError("copy failed");
  }
  report_cpu(state, loops, cpu_start, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

struct MuxPair {
  std::shared_ptr<MuxedConnection> client, server;
};

// A Noise handshake over a fresh socket pair; the encrypted streams, client's first.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> noise_pair(Loops& loops) {
  auto [c, s] = socket_pair(loops.a, loops.b);
  auto na = *NoiseIdentity::create(*Ed25519KeyPair::generate());
  auto nb = *NoiseIdentity::create(*Ed25519KeyPair::generate());
  std::unique_ptr<Stream> cs = std::make_unique<TcpStream>(std::move(c));
  std::unique_ptr<Stream> ss = std::make_unique<TcpStream>(std::move(s));
  auto fa = asio::co_spawn(loops.a, noise_handshake(std::move(cs), na, true, std::nullopt),
                           asio::use_future);
  auto fb = asio::co_spawn(loops.b, noise_handshake(std::move(ss), nb, false, std::nullopt),
                           asio::use_future);
  auto ra = fa.get();
  auto rb = fb.get();
  return {std::move(ra->stream), std::move(rb->stream)};
}

MuxPair secure_pair(Loops& loops) {
  auto [a, b] = noise_pair(loops);
  MuxPair p;
  p.client = start_yamux(std::move(a), true, PeerId(), {}, {}, asio::make_strand(loops.a));
  p.server = start_yamux(std::move(b), false, PeerId(), {}, {}, asio::make_strand(loops.b));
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
  const auto cpu_start = loops.cpu();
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
  report_cpu(state, loops, cpu_start, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// One Noise connection without Yamux: the encrypted streams straight over the sockets.
void BM_Noise(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Loops loops;
  const auto cpu_start = loops.cpu();
  for (auto _ : state) {
    state.PauseTiming();
    auto [ra, rb] = noise_pair(loops);
    state.ResumeTiming();
    auto got = asio::co_spawn(loops.b, drain(*rb), asio::use_future);
    auto ok = asio::co_spawn(loops.a, fill(*ra, bytes), asio::use_future);
    if (!ok.get() || got.get() != bytes) state.SkipWithError("copy failed");
  }
  report_cpu(state, loops, cpu_start, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- iperf3 as the reference ------------------------------------------------------------------

// iperf3 on PATH, if installed.
std::optional<std::filesystem::path> find_iperf3() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "iperf3";
    std::error_code ec;
    if (!candidate.parent_path().empty() && std::filesystem::is_regular_file(candidate, ec))
      return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// One iperf3 run of |bytes| over loopback: a one-off server on a free port and a client. Returns
// what the receiver measured, in bytes per second, or an error text.
std::variant<double, std::string> run_iperf3(const std::filesystem::path& iperf3,
                                             std::size_t bytes) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const auto log = std::filesystem::temp_directory_path() /
                   ("p2p_bench_iperf3_" + std::to_string(port) + ".log");
  platform::ChildOptions quiet;
  quiet.append_output = log;
  auto server = platform::ChildProcess::spawn(
      iperf3, {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)}, quiet);
  if (!server) return "cannot start iperf3 -s: " + server.error().to_string();
  // Wait (a while at most) until the server listens on its port.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::listening_port_owner(port).listening &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string error;
  std::optional<double> rate;
  auto client = platform::run_captured(
      iperf3, {"-c", "127.0.0.1", "-p", std::to_string(port), "-n", std::to_string(bytes), "-J"},
      std::chrono::minutes(2));
  if (!client) {
    error = "iperf3 -c: " + client.error().to_string();
  } else {
    const auto doc = nlohmann::json::parse(client->out, nullptr, false);
    const nlohmann::json::json_pointer at("/end/sum_received/bits_per_second");
    const double bps = !doc.is_discarded() && doc.contains(at) && doc.at(at).is_number()
                           ? doc.at(at).get<double>()
                           : 0.0;
    if (bps > 0) {
      rate = bps / 8;
    } else {
      error = "no result from iperf3 -c: " + client->out.substr(0, 200) + client->err;
    }
  }
  if (!rate) server->terminate();  // the one-off server ends by itself after a test
  (void)server->wait();
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  if (rate) return *rate;
  return error;
}

void BM_Iperf3(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto iperf3 = find_iperf3();
  if (!iperf3) {
    state.SkipWithError("iperf3 not installed (Debian package iperf3); no reference line");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    auto r = run_iperf3(*iperf3, bytes);
    if (auto* e = std::get_if<std::string>(&r)) {
      state.SkipWithError(e->c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(bytes) / std::get<double>(r));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr std::int64_t kGiB = 1024 * 1024 * 1024;
BENCHMARK(BM_PlainTcp)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Noise)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_YamuxNoise)
    ->Args({kGiB, 1})
    ->Args({kGiB, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_Iperf3)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Prints the table as usual and keeps each run's throughput by benchmark name.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Iteration) rates_[name].push_back(it->second);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[name] = it->second;
    }
  }

  // Median throughput of the runs of |name| ("BM_YamuxNoise/1073741824/1"), if any succeeded.
  std::optional<double> median(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return std::nullopt;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, double> medians_;
};

void print_ratio(const char* what, std::optional<double> a, std::optional<double> b, double goal,
                 const char* missing) {
  if (!a || !b) {
    std::printf("%-40s n/a (%s)\n", what, missing);
    return;
  }
  std::printf("%-40s %.2f (%.0f / %.0f MB/s; goal at least %.1f)\n", what, *a / *b, *a / 1e6,
              *b / 1e6, goal);
}

}  // namespace
}  // namespace tarnbeck::p2p

int main(int argc, char** argv) {
  using tarnbeck::p2p::RatioReporter;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string gib = "/1073741824";
  const auto yamux = reporter.median("BM_YamuxNoise" + gib + "/1");
  std::printf("\n");
  tarnbeck::p2p::print_ratio("one Yamux stream / one Noise connection", yamux,
                             reporter.median("BM_Noise" + gib), 0.8,
                             "a run failed or was filtered out");
  tarnbeck::p2p::print_ratio("one Yamux stream over Noise / iperf3", yamux,
                             reporter.median("BM_Iperf3" + gib), 0.5,
                             "iperf3 missing, failed or filtered out");
  return 0;
}
