// The folder scan of 100,000 files with and without a snapshot, against find listing size and
// modification time of the same tree in the same run (the floor of one metadata pass).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/sync/files/folder_scan.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

class Tree {
 public:
  Tree() {
    const char* base = std::getenv("TARNBECK_BENCH_DIR");
    root_ = fs::path(base != nullptr ? base : fs::temp_directory_path().c_str()) /
            ("tarnbeck-scan-bench-" + std::to_string(std::random_device{}()));
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = root_ / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "file " << d << "/" << f;
      }
    }
    Result<ScanResult> scan = scan_folder(root_);
    if (!scan || !scan->errors.empty()) die("first scan failed");
    for (const auto& m : scan->files) {
      if (m.is_dir) continue;
      FileSyncState s;
      s.size = m.size;
      s.mtime = m.mtime;
      s.mtime_ns = m.mtime_ns;
      s.content_hash = m.content_hash;
      snapshot_[m.path] = s;
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const std::map<std::string, FileSyncState>& snapshot() const { return snapshot_; }

 private:
  fs::path root_;
  std::map<std::string, FileSyncState> snapshot_;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_ScanWithoutSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Result<ScanResult> scan = scan_folder(tree().root());
    if (!scan) die("scan failed");
    benchmark::DoNotOptimize(scan->files.size());
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

void BM_ScanWithSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Result<ScanResult> scan = scan_folder_with_snapshot(tree().root(), tree().snapshot());
    if (!scan) die("scan failed");
    benchmark::DoNotOptimize(scan->files.size());
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

void BM_FindSizeAndTime(benchmark::State& state) {
  const std::string cmd = "find '" + tree().root().string() + "' -printf '%s %T@\\n' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) die("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kFilesPerDir);
}

BENCHMARK(BM_FindSizeAndTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWithSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWithoutSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnbeck::sync

BENCHMARK_MAIN();
