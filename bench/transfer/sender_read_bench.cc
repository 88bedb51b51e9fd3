// Reading and hashing one 1 GiB file through the sender's reader pipeline, against b3sum of the
// same file in the same run. Both must produce the same checksum; the counters give bytes per
// second, so the pipeline's cost over the reference hasher reads straight off the two lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/transfer/sender/disk_reader.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

class BenchFile {
 public:
  BenchFile() {
    const char* base = std::getenv("TARNBECK_BENCH_DIR");
    std::random_device rd;
    dir_ = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
           ("tarnbeck-sender-bench-" + std::to_string(rd()));
    fs::create_directories(dir_);
    path_ = dir_ / "source.bin";
    std::ofstream out(path_, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k) block[i + k] = static_cast<char>(v >> (8 * k));
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path path_;
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

std::string g_pipeline_sum;
std::string g_b3sum_sum;

void BM_SenderReaderHash(benchmark::State& state) {
  const auto& file = bench_file();
  for (auto _ : state) {
    auto [chunk_tx, chunk_rx] = make_chunk_channel(4);
    auto [sum_tx, sum_rx] = make_checksum_channel();
    std::vector<SourceFile> files = {SourceFile{file.path(), "B/source.bin", kFileSize}};
    ThreadGroup readers = start_full_read(std::move(files), 0, 4, kChunkSize, false,
                                          std::move(chunk_tx), std::move(sum_tx));
    std::uint64_t bytes = 0;
    while (auto c = chunk_rx.receive_blocking()) bytes += c->data.size();
    auto sum = sum_rx.receive_blocking();
    if (!sum || !*sum || bytes != kFileSize) {
      state.SkipWithError("sender reader failed");
      return;
    }
    g_pipeline_sum = **sum;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_B3sumReference(benchmark::State& state) {
  const auto& file = bench_file();
  const fs::path out = file.dir() / "b3sum.out";
  const std::string cmd =
      "b3sum --no-names '" + file.path().string() + "' > '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("b3sum is not available");
      return;
    }
  }
  std::ifstream in(out);
  in >> g_b3sum_sum;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.SetLabel(g_pipeline_sum.empty()
                     ? ""
                     : (g_pipeline_sum == g_b3sum_sum ? "checksums match" : "CHECKSUM MISMATCH"));
}

BENCHMARK(BM_SenderReaderHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_B3sumReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tarnbeck::transfer

BENCHMARK_MAIN();
