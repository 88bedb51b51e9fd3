// r2_receive_file of one 1 GiB file from s3rver (on loopback, behind SigV4 URLs that the cloud
// stand-in presigns) against curl fetching the same 64 chunk objects of 16 MiB in parallel, as
// many at once as the receive runs, in the same run. curl is the floor: the same server, the
// same loopback, no checksum and no single destination file. The ratio receive/curl is printed
// at the end.
//
// The objects are written once, before any timing, by the real object-store backend (plain).
// The receive and curl's files go under TARNBECK_BENCH_DIR (default: the system's temporary
// folder; about 2 GiB at peak besides s3rver's own copy) and are removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/cloud/api_client.h"
#include "core/objectstore/file_receive.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/receive_context.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "testing/cloud_stand_in.h"
#include "testing/run_sync.h"

namespace tarnbeck::objectstore {
namespace {

namespace fs = std::filesystem;
using testkit::run_sync;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint32_t kChunk = 16u << 20;
constexpr std::uint32_t kChunks = static_cast<std::uint32_t>(kFileSize / kChunk);
constexpr char kTransfer[] = "bench-1gib";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "objectstore_receive_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string chunk_bytes(std::uint32_t index) {
  std::mt19937_64 rng(index + 1);
  std::string out(kChunk, '\0');
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

class BenchData {
 public:
  BenchData() {
    const char* base = std::getenv("TARNBECK_BENCH_DIR");
    std::random_device rd;
    dir_ = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
           ("tarnbeck-objectstore-bench-" + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    auto cloud = testkit::CloudStandIn::start();
    if (!cloud) die("cloud stand-in: " + cloud.error().to_string());
    cloud_ = std::move(*cloud);
    auto on = cloud_->request("POST", "/_control/s3rver", R"({"enabled":true})");
    if (!on || on->status != 200) {
      die("s3rver cannot run here: " + (on ? on->body : on.error().to_string()));
    }
    api_ = cloud::with_token(cloud::new_api_client(cloud_->base_url()), "ept_bench");
    upload();
  }
  ~BenchData() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path curl_dir() const { return dir_ / "curl"; }
  fs::path receive_dir() const { return dir_ / "receive"; }
  const cloud::ApiClient& api() const { return api_; }
  testkit::CloudStandIn& cloud() { return *cloud_; }
  const std::string& checksum() const { return checksum_; }

 private:
  void upload() {
    const std::string record =
        std::string(R"({"transferId":")") + kTransfer + R"(","fileName":"big.bin"})";
    auto recorded = cloud_->request("POST", "/api/transfers/p2p/record", record);
    if (!recorded || recorded->status != 200) die("recording the transfer failed");
    auto backend = transfer::R2Backend::create(api_, {});
    transfer::TransferDescriptor d;
    d.transfer_id = kTransfer;
    d.file_name = "big.bin";
    d.file_size = kFileSize;
    d.chunk_size = kChunk;
    d.total_chunks = kChunks;
    if (!run_sync(backend->initiate(d))) die("initiate failed");
    const std::string entries = R"([{"path":"big.bin","size":)" + std::to_string(kFileSize) + "}]";
    Blake3Hasher hasher;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      std::string piece = chunk_bytes(i);
      hasher.update(piece);
      auto sent = run_sync(backend->send_chunk(
          kTransfer, i, transfer::SharedBytes(Bytes(piece.begin(), piece.end())),
          std::string(64, 'a')));
      if (!sent) die("upload of chunk " + std::to_string(i) + " failed: " + sent.error().text);
    }
    checksum_ = blake3_hex(hasher.finalize());
    if (!run_sync(
            backend->upload_manifest(kTransfer, entries, kFileSize, kChunks, kChunk, checksum_))) {
      die("manifest upload failed");
    }
    if (!run_sync(backend->complete(kTransfer, checksum_))) die("completing the upload failed");
  }

  fs::path dir_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  std::string checksum_;
};

BenchData& data() {
  static BenchData d;
  return d;
}

std::map<std::string, double> g_seconds;

template <class F>
void timed(benchmark::State& state, const std::string& key, F body) {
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
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize) * state.iterations());
}

std::uint64_t receive_concurrency() {
  auto ctx = new_r2_receive_context(data().api(), std::nullopt, false);
  if (!ctx) die(ctx.error());
  return r2_max_inflight_chunks(ctx->inflight, kChunk);
}

// curl with a config file of the presigned URLs (secrets: the file is the owner's only and goes
// with the bench folder), all chunks at once up to the receive's concurrency.
bool curl_parallel() {
  auto& d = data();
  std::error_code ec;
  fs::remove_all(d.curl_dir(), ec);
  fs::create_directories(d.curl_dir());
  const fs::path config = d.curl_dir() / "urls.conf";
  {
    std::ofstream out(config);
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      const std::string key = std::string("transfers/") + kTransfer + "/chunk-" + std::to_string(i);
      auto url = d.cloud().presign("GET", key, std::chrono::hours(1));
      if (!url) return false;
      out << "url = \"" << *url << "\"\noutput = \""
          << (d.curl_dir() / ("chunk-" + std::to_string(i))).string() << "\"\n";
    }
  }
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const std::string cmd =
      "curl --parallel --parallel-max " + std::to_string(receive_concurrency()) +
      " --fail --silent --no-progress-meter --show-error -K '" + config.string() + "'";
  const bool ok = std::system(cmd.c_str()) == 0;
  for (std::uint32_t i = 0; ok && i < kChunks; ++i) {
    if (fs::file_size(d.curl_dir() / ("chunk-" + std::to_string(i)), ec) != kChunk) return false;
  }
  return ok;
}

bool receive() {
  auto& d = data();
  std::error_code ec;
  fs::remove_all(d.receive_dir(), ec);
  fs::create_directories(d.receive_dir());
  auto ctx = new_r2_receive_context(d.api(), std::nullopt, false);
  if (!ctx) return false;
  FileReceiveInputs in;
  in.transfer_id = kTransfer;
  in.destination = d.receive_dir() / "big.bin";
  in.file_name = "big.bin";
  in.file_size = kFileSize;
  in.chunk_size = kChunk;
  in.total_chunks = kChunks;
  in.on_finished = [] {};
  const FileReceiveOutcome out = run_sync(r2_receive_file(*ctx, std::move(in)));
  return out == FileReceiveOutcome::kCompleted &&
         fs::file_size(d.receive_dir() / "big.bin", ec) == kFileSize;
}

void BM_CurlParallel(benchmark::State& state) {
  timed(state, "curl", curl_parallel);
  std::error_code ec;
  fs::remove_all(data().curl_dir(), ec);
}

void BM_Receive(benchmark::State& state) {
  timed(state, "receive", receive);
  std::error_code ec;
  fs::remove_all(data().receive_dir(), ec);
}

// One receive per transfer: a second would find it claimed and completed.
BENCHMARK(BM_CurlParallel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnbeck::objectstore

int main(int argc, char** argv) {
  // Per-chunk info lines would dominate the output; warnings and errors still show.
  (void)tarnbeck::set_log_filter("tarnbeck=warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnbeck::objectstore::data();  // upload before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& s = tarnbeck::objectstore::g_seconds;
  auto curl = s.find("curl");
  auto receive = s.find("receive");
  if (curl != s.end() && receive != s.end() && curl->second > 0) {
    std::printf(
        "1 GiB from s3rver: receive %.3f s, curl --parallel %.3f s, ratio receive/curl %.2f\n",
        receive->second, curl->second, receive->second / curl->second);
  }
  return 0;
}
