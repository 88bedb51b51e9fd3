#include "core/sync/shuttle/source_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/base/async/thread_bridge.h"
#include "core/sync/shuttle/chunk_compression.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text_bytes(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("abcdefgh\n"[i % 9]);
  return out;
}

void write_file(const fs::path& p, const Bytes& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct ScanRun {
  Result<SourceScanResult> result;
  std::vector<ChunkJob> jobs;
};

// Plans |root|, scans it on a thread and collects every job, giving each job's budget bytes
// back as it arrives.
ScanRun scan_folder(const fs::path& root, bool compress, bool packs, std::uint64_t share,
                    std::shared_ptr<std::atomic<std::uint64_t>> high = nullptr) {
  auto plan = collect_shuttle_entries(root, "e1", 1, nullptr);
  EXPECT_TRUE(plan);
  AgentBudgetSlot slot;
  SourceScanInputs in;
  in.files = plan->to_chunk;
  in.manifest = plan->manifest;
  in.buffer_budget = new_byte_budget(share, 1, slot);
  in.buffer_high_water = high ? high : std::make_shared<std::atomic<std::uint64_t>>(0);
  in.jobs = std::make_shared<Channel<ChunkJob>>(2);
  in.compression_allowed = compress;
  in.micro_packs_allowed = packs;
  auto jobs = in.jobs;
  // The scan thread drops its copy of the budget when it ends; the jobs' reservations still
  // being given back here need the semaphores alive.
  const ShuttleByteBudget keep = in.buffer_budget;
  ScanRun run{Error(Errc::kInternal, "not run"), {}};
  std::thread scanner(
      [&run, in = std::move(in)]() mutable { run.result = scan_and_chunk_source(std::move(in)); });
  while (std::optional<ChunkJob> job = receive_on_thread(*jobs)) {
    job->reservation = BudgetReservation{};
    run.jobs.push_back(std::move(*job));
  }
  scanner.join();
  return run;
}

// The manifest entries, the jobs and their stored form, for a mixed folder under each of the
// peer's capabilities.
TEST(SourceScanTest, ManifestAndJobsFollowThePeersCapabilities) {
  testkit::TempDir dir;
  const Bytes big = random_bytes(17 * 1'048'576 + 123, 7);  // above one maximum chunk
  const Bytes text = text_bytes(200'000);                   // one compressible chunk
  const Bytes noise = random_bytes(50'000, 8);              // one incompressible chunk
  write_file(dir / "big.bin", big);
  write_file(dir / "docs/a.txt", text);
  write_file(dir / "noise.bin", noise);
  write_file(dir / "empty", {});
  const std::map<std::string, const Bytes*> content = {
      {"big.bin", &big}, {"docs/a.txt", &text}, {"noise.bin", &noise}};

  struct Case {
    bool compress, packs;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "compress=" << c.compress << " packs=" << c.packs);
    ScanRun run = scan_folder(dir.path(), c.compress, c.packs, 64 * kMiB);
    ASSERT_TRUE(run.result) << run.result.error().message;
    const CasManifest& m = run.result->manifest;
    EXPECT_EQ(run.result->bytes_read, big.size() + text.size() + noise.size());

    const CasFile& empty = m.files.at("empty");
    EXPECT_TRUE(empty.chunks.empty() && empty.chunk_sizes.empty() && empty.chunk_zstd.empty());

    // Jobs arrive in file order, chunk by chunk, and name what the manifest lists.
    std::map<std::string, std::vector<const ChunkJob*>> by_file;
    for (const ChunkJob& j : run.jobs) by_file[j.path].push_back(&j);
    EXPECT_FALSE(by_file.contains("empty"));
    for (const auto& [path, bytes] : content) {
      SCOPED_TRACE(path);
      const CasFile& f = m.files.at(path);
      ASSERT_EQ(by_file[path].size(), f.chunks.size());
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < f.chunks.size(); ++i) {
        const ChunkJob& j = *by_file[path][i];
        const std::span<const std::uint8_t> plain(bytes->data() + offset, f.chunk_sizes[i]);
        offset += f.chunk_sizes[i];
        EXPECT_EQ(j.chunk_id, f.chunks[i]);
        EXPECT_EQ(j.chunk_id, chunk_id_of(plain));
        const bool zstd = !f.chunk_zstd.empty() && f.chunk_zstd[i];
        if (zstd) {
          EXPECT_LT(j.payload.size(), plain.size());
        } else {
          EXPECT_TRUE(std::equal(j.payload.begin(), j.payload.end(), plain.begin(), plain.end()));
        }
        const bool eligible = bytes->size() <= kMicroPackFileLimit || plain.size() <= 262'144;
        EXPECT_EQ(j.micro_pack_eligible, c.packs && eligible);
      }
      EXPECT_EQ(offset, bytes->size());
    }
    EXPECT_GT(m.files.at("big.bin").chunks.size(), 1u);
    // Only compressible data under a peer that accepts it carries flags.
    EXPECT_EQ(m.files.at("docs/a.txt").chunk_zstd, std::vector<bool>(c.compress ? 1 : 0, true));
    EXPECT_TRUE(m.files.at("noise.bin").chunk_zstd.empty());
    EXPECT_TRUE(m.files.at("big.bin").chunk_zstd.empty());
  }
}

// With a share too small for two chunks, every chunk waits until the one before it is given
// back; the bytes held never exceed the share and the scan still ends.
TEST(SourceScanTest, SmallShareSerialisesChunks) {
  testkit::TempDir dir;
  for (int i = 0; i < 4; ++i) write_file(dir / ("f" + std::to_string(i)), random_bytes(400'000, i));
  auto high = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScanRun run = scan_folder(dir.path(), false, true, 1'000'000, high);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.jobs.size(), 4u);
  EXPECT_EQ(high->load(), 800'028u);  // one chunk at a time
}

// A pipeline that stops taking chunks ends the scan at the end of the file being read; what
// was not sent gives its budget back.
TEST(SourceScanTest, ClosedChannelAbandonsTheScan) {
  testkit::TempDir dir;
  write_file(dir / "a", random_bytes(3 * 1'048'576, 1));
  auto plan = collect_shuttle_entries(dir.path(), "e1", 1, nullptr);
  ASSERT_TRUE(plan);
  AgentBudgetSlot slot;
  SourceScanInputs in;
  in.files = plan->to_chunk;
  in.manifest = plan->manifest;
  in.buffer_budget = new_byte_budget(64 * kMiB, 1, slot);
  in.jobs = std::make_shared<Channel<ChunkJob>>(4);
  in.jobs->close();
  ShuttleByteBudget budget = in.buffer_budget;
  Result<SourceScanResult> r = scan_and_chunk_source(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "shuttle upload pipeline stopped consuming chunks at a; abandoning source scan");
  EXPECT_EQ(budget_bytes_in_use(budget), 0u);  // the dropped chunk gave its bytes back
}

// A closed budget stops the scan the same way.
TEST(SourceScanTest, ClosedBudgetAbandonsTheScan) {
  testkit::TempDir dir;
  write_file(dir / "a", random_bytes(1000, 1));
  auto plan = collect_shuttle_entries(dir.path(), "e1", 1, nullptr);
  ASSERT_TRUE(plan);
  AgentBudgetSlot slot;
  SourceScanInputs in;
  in.files = plan->to_chunk;
  in.manifest = plan->manifest;
  in.buffer_budget = new_byte_budget(64 * kMiB, 1, slot);
  in.buffer_budget.agent_semaphore->close();
  in.jobs = std::make_shared<Channel<ChunkJob>>(4);
  Result<SourceScanResult> r = scan_and_chunk_source(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "shuttle upload pipeline stopped consuming chunks at a; abandoning source scan");
}

// A file that grew after planning fails the scan.
TEST(SourceScanTest, FileChangedAfterPlanningFails) {
  testkit::TempDir dir;
  write_file(dir / "grows", random_bytes(3000, 4));
  auto plan = collect_shuttle_entries(dir.path(), "e1", 1, nullptr);
  ASSERT_TRUE(plan);
  write_file(dir / "grows", random_bytes(3001, 4));
  AgentBudgetSlot slot;
  SourceScanInputs in;
  in.files = plan->to_chunk;
  in.manifest = plan->manifest;
  in.buffer_budget = new_byte_budget(64 * kMiB, 1, slot);
  in.jobs = std::make_shared<Channel<ChunkJob>>(4);
  Result<SourceScanResult> r = scan_and_chunk_source(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "source file changed while building shuttle manifest: grows");
}

}  // namespace
}  // namespace tarnbeck::shuttle
