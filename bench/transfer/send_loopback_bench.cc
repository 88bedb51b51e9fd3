// send_items between two nodes on loopback, each with the real receiver, against `cp -r` of the
// same data in the same run: one 1 GiB random file, and a folder of 10,000 files of 4 KiB. The
// copy is the floor (same disk, same page cache); the ratio send/copy is printed at the end.
//
// The data is written once under TARNBECK_BENCH_DIR (default: the system's temporary folder) and
// removed at the end. Every measurement reads its source warm from the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/transfer/loopback/loopback_pair_fixture.h"
#include "core/transfer/sender/routine/send_items.h"

namespace tarnbeck::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kFolderFiles = 10000;
constexpr std::uint64_t kFolderFileSize = 4096;

class BenchData {
 public:
  BenchData() {
    const char* base = std::getenv("TARNBECK_BENCH_DIR");
    std::random_device rd;
    dir_ = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
           ("tarnbeck-send-bench-" + std::to_string(rd()));
    fs::create_directories(src() / "folder");
    loopback::write_random_file(file(), kFileSize, 42);
    for (int i = 0; i < kFolderFiles; ++i) {
      const std::string rel =
          "folder/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
      loopback::write_random_file(src() / rel, kFolderFileSize, static_cast<std::uint32_t>(i));
      folder_items_.push_back(SendItem{src() / rel, rel, kFolderFileSize});
    }
    pair_.emplace(dir_ / "share");
    if (auto started = pair_->start(); !started) {
      std::fprintf(stderr, "loopback nodes did not start: %s\n",
                   started.error().to_string().c_str());
      std::exit(1);
    }
  }
  ~BenchData() {
    pair_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path src() const { return dir_ / "src"; }
  fs::path file() const { return src() / "big.bin"; }
  fs::path copy_dest() const { return dir_ / "copy"; }
  fs::path inbox() const { return dir_ / "share" / "inbox"; }
  loopback::LoopbackPair& pair() { return *pair_; }
  const std::vector<SendItem>& folder_items() const { return folder_items_; }

 private:
  fs::path dir_;
  std::vector<SendItem> folder_items_;
  std::optional<loopback::LoopbackPair> pair_;
};

BenchData& data() {
  static BenchData d;
  return d;
}

std::map<std::string, double> g_seconds;
int g_run = 0;

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool copy_tree(const fs::path& from, const fs::path& to) {
  const std::string cmd = "cp -r '" + from.string() + "' '" + to.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

bool send(std::vector<SendItem> items, std::string name, std::uint64_t size, bool folder) {
  auto& pair = data().pair();
  const cloud::TransferTask task =
      pair.task("bench-" + name + "-" + std::to_string(++g_run), name, size, folder);
  config::TransferTuning tuning = config::detect_transfer_tuning();
  auto backend = pair.backend(task, tuning);
  Result<void> r = pair.run(send_items(std::move(items), task, std::move(backend), SendOptions{}));
  if (!r) std::fprintf(stderr, "send failed: %s\n", r.error().to_string().c_str());
  return static_cast<bool>(r);
}

template <class F>
void timed(benchmark::State& state, const std::string& key, std::uint64_t bytes, F body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("failed");
      return;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_seconds[key] = secs;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_CopyFile(benchmark::State& state) {
  auto& d = data();
  timed(state, "file/cp", kFileSize, [&] {
    clear(d.copy_dest());
    fs::create_directories(d.copy_dest());
    return copy_tree(d.file(), d.copy_dest() / "big.bin");
  });
  clear(d.copy_dest());
}

void BM_SendFile(benchmark::State& state) {
  auto& d = data();
  timed(state, "file/send", kFileSize, [&] {
    clear(d.inbox());
    std::vector<SendItem> items{SendItem{d.file(), "big.bin", kFileSize}};
    return send(std::move(items), "big.bin", kFileSize, false);
  });
  clear(d.inbox());
}

void BM_CopyFolder(benchmark::State& state) {
  auto& d = data();
  timed(state, "folder/cp", kFolderFiles * kFolderFileSize, [&] {
    clear(d.copy_dest());
    fs::create_directories(d.copy_dest());
    return copy_tree(d.src() / "folder", d.copy_dest() / "folder");
  });
  clear(d.copy_dest());
}

void BM_SendFolder(benchmark::State& state) {
  auto& d = data();
  timed(state, "folder/send", kFolderFiles * kFolderFileSize, [&] {
    clear(d.inbox());
    return send(d.folder_items(), "folder", kFolderFiles * kFolderFileSize, true);
  });
  clear(d.inbox());
}

BENCHMARK(BM_CopyFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratio(const char* what) {
  const std::string w(what);
  auto cp = g_seconds.find(w + "/cp");
  auto send = g_seconds.find(w + "/send");
  if (cp == g_seconds.end() || send == g_seconds.end() || cp->second <= 0) return;
  std::printf("%-7s send %.3f s, cp -r %.3f s, ratio send/cp %.2f\n", what, send->second,
              cp->second, send->second / cp->second);
}

}  // namespace
}  // namespace tarnbeck::transfer

int main(int argc, char** argv) {
  // Per-chunk info lines would dominate the output; warnings and errors still show.
  (void)tarnbeck::set_log_filter("tarnbeck=warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnbeck::transfer::data();  // write the data before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarnbeck::transfer::print_ratio("file");
  tarnbeck::transfer::print_ratio("folder");
  return 0;
}
