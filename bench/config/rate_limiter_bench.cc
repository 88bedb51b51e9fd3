// The byte-rate limiter holding a target rate over seconds of real time, measured against the
// target in the same run, and two group members sharing one budget.
//
// Counters: achieved_Bps (bytes per second moved), target_Bps, deviation_pct (achieved vs
// target), and for the group case share_pct (first member's share of the bytes moved).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>

#include "core/config/rate_limiter.h"

namespace tarnbeck::config {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> pump(std::shared_ptr<RateLimiter> limiter, std::uint64_t chunk,
                           Clock::time_point until, std::uint64_t* moved) {
  while (Clock::now() < until) {
    co_await rate_limiter_acquire(limiter, chunk);
    *moved += chunk;
  }
}

// Own bucket: 64 KiB chunks at the target rate for two seconds. The first second's burst (the
// full bucket) is left out of the measurement by warming up for one second first.
void BM_OwnBucketHoldsRate(benchmark::State& state) {
  const auto target = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t chunk = 64 * 1024;
  for (auto _ : state) {
    GroupRegistry reg;
    auto limiter = new_rate_limiter(target, 1.0, reg);
    asio::io_context io;
    std::uint64_t warm = 0, moved = 0;
    auto start = Clock::now();
    asio::co_spawn(io, pump(limiter, chunk, start + std::chrono::seconds(1), &warm),
                   asio::detached);
    io.run();
    io.restart();
    auto begin = Clock::now();
    asio::co_spawn(io, pump(limiter, chunk, begin + std::chrono::seconds(2), &moved),
                   asio::detached);
    io.run();
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    double achieved = static_cast<double>(moved) / secs;
    state.counters["achieved_Bps"] = achieved;
    state.counters["target_Bps"] = static_cast<double>(target);
    state.counters["deviation_pct"] = 100.0 * (achieved - target) / target;
  }
}
BENCHMARK(BM_OwnBucketHoldsRate)
    ->Arg(5'000'000)
    ->Arg(50'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Group budget shared by two members of equal weight for three seconds.
void BM_GroupSharesFairly(benchmark::State& state) {
  const auto target = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t chunk = 64 * 1024;
  for (auto _ : state) {
    GroupRegistry reg;
    reg.set_limit(true, target, Clock::now());
    auto a = new_rate_limiter(std::nullopt, 1.0, reg);
    auto b = new_rate_limiter(std::nullopt, 1.0, reg);
    asio::io_context io;
    std::uint64_t warm_a = 0, warm_b = 0, moved_a = 0, moved_b = 0;
    auto start = Clock::now();
    asio::co_spawn(io, pump(a, chunk, start + std::chrono::seconds(1), &warm_a), asio::detached);
    asio::co_spawn(io, pump(b, chunk, start + std::chrono::seconds(1), &warm_b), asio::detached);
    io.run();
    io.restart();
    auto begin = Clock::now();
    asio::co_spawn(io, pump(a, chunk, begin + std::chrono::seconds(3), &moved_a), asio::detached);
    asio::co_spawn(io, pump(b, chunk, begin + std::chrono::seconds(3), &moved_b), asio::detached);
    io.run();
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    double achieved = static_cast<double>(moved_a + moved_b) / secs;
    state.counters["achieved_Bps"] = achieved;
    state.counters["target_Bps"] = static_cast<double>(target);
    state.counters["deviation_pct"] = 100.0 * (achieved - target) / target;
    state.counters["share_pct"] =
        100.0 * static_cast<double>(moved_a) / static_cast<double>(moved_a + moved_b);
  }
}
BENCHMARK(BM_GroupSharesFairly)->Arg(20'000'000)->Iterations(1)->Unit(benchmark::kSecond);

// The cost of one acquire with no limit in force (the common case): a baseline for the
// arithmetic of the limited paths.
void BM_AcquireArithmetic(benchmark::State& state) {
  GroupRegistry reg;
  if (state.range(0) != 0) reg.set_limit(true, 1ull << 40, Clock::now());
  auto limiter = new_rate_limiter(std::nullopt, 1.0, reg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared_budget_delay(*limiter, 1, Clock::now()));
  }
}
BENCHMARK(BM_AcquireArithmetic)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tarnbeck::config

BENCHMARK_MAIN();
