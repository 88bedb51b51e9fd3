// The shuttle's cut-point search over 1 GiB of random bytes held in memory, beside BLAKE3 of the
// same buffer and a plain read of it (one 64-bit sum over every word), on one core in the same
// run. The goal: the cut-point search runs at 1 GB/s or more.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "core/sync/shuttle/content_chunker.h"

namespace tarnbeck::shuttle {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 30;

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kBufferBytes);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

void BM_CutPointSearch(benchmark::State& state) {
  const auto& data = buffer();
  std::size_t chunks = 0;
  for (auto _ : state) {
    std::size_t offset = 0;
    chunks = 0;
    while (offset < data.size()) {
      offset += cut_point(std::span(data).subspan(offset), kDefaultChunking);
      ++chunks;
    }
    benchmark::DoNotOptimize(offset);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_Blake3(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    std::string id = chunk_id_of(data);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_PlainRead(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data.data() + i, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_CutPointSearch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnbeck::shuttle

BENCHMARK_MAIN();
