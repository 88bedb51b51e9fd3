#include "core/sync/shuttle/shuttle_sender.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/sync/engine/activity_tracker.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/content_chunker.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/shuttle_test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The sender hashes a file whose mtime falls on a whole second again on every run (such a time
// may come from a coarse clock), so the files here are kept off whole seconds: a run that should
// find the folder unchanged must not depend on the clock.
void write_file(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  const auto written = fs::last_write_time(path);
  const auto since_second = written.time_since_epoch() -
                            std::chrono::floor<std::chrono::seconds>(written.time_since_epoch());
  if (since_second < std::chrono::milliseconds(1)) {
    fs::last_write_time(path, written + std::chrono::milliseconds(1));
  }
}

std::string chunk_key(const std::string& id) {
  return "sync/pairs/p7/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
}

// A second connection to an index file, as another process's sender holds one: as each
// statement of the index starts it takes the file's write lock (when it can at once: the index
// may be inside a transaction of its own) and lets it go from a task posted to |io|, so the
// statement waits on the lock until that task has run there.
class IndexLockTrap {
 public:
  IndexLockTrap(const fs::path& file, boost::asio::io_context& io) : io_(io) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
  }
  ~IndexLockTrap() { sqlite3_close(db_); }
  IndexLockTrap(const IndexLockTrap&) = delete;
  IndexLockTrap& operator=(const IndexLockTrap&) = delete;

  // Called on the thread that runs the statement.
  void statement_starts() {
    std::lock_guard lock(mu_);
    if (held_) return;
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return;
    }
    held_ = true;
    ++taken_;
    boost::asio::post(io_, [this] { release(); });
  }
  std::size_t taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    held_ = false;
  }

  boost::asio::io_context& io_;
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  bool held_ = false;
  std::size_t taken_ = 0;
};

class ShuttleSenderTest : public testing::ShuttleStandInTest {
 protected:
  void SetUp() override {
    testing::ShuttleStandInTest::SetUp();
    params_.pair_id = "p7";
    params_.endpoint_id = "e1";
    params_.source_root = dir_ / "src";
    params_.pair_key.fill(5);
    params_.api = api_.get();
    params_.object_http = http_.get();
    params_.index = index_.get();
    params_.pool = &pool_;
    params_.config_dir = dir_ / "config";
    params_.env = config::env_from_map({{"TARNBECK_SYNC_UPLOAD_CONCURRENCY", "4"}});
    params_.chunking = {65'536, 4'194'304, 1'048'576};
    params_.micro_packs_allowed = true;
    fs::create_directories(params_.source_root);
  }

  // One run as the engine drives it: a published outcome is recorded in the index.
  Result<ShuttleSendOutcome> send(std::uint64_t version) {
    auto outcome = testkit::run_sync(run_shuttle_sender(params_, version));
    if (outcome && outcome->published) {
      EXPECT_TRUE(index_->record_published_manifest("p7", "e1", version, outcome->fingerprint));
    }
    return outcome;
  }

  std::set<std::string> stored_keys() {
    std::set<std::string> out;
    auto objects = cloud().control("GET", "objects");
    EXPECT_TRUE(objects);
    if (objects) {
      for (const auto& o : (*objects)["objects"]) out.insert(o["key"].get<std::string>());
    }
    return out;
  }

  std::size_t count(const std::string& method, const std::string& path_part) {
    std::size_t n = 0;
    for (const auto& e : requests()) {
      if (e.value("method", "") == method &&
          e.value("path", "").find(path_part) != std::string::npos)
        ++n;
    }
    return n;
  }

  CasManifest cached() {
    auto json = index_->cached_manifest("p7", "e1", "published");
    EXPECT_TRUE(json && *json);
    auto parsed = parse_cas_manifest(**json);
    EXPECT_TRUE(parsed);
    return *parsed;
  }

  BlockingPool pool_{4, 64};
  ShuttleSendParams params_;
};

TEST_F(ShuttleSenderTest, MixedFolderIsSentOnceThenUnchangedThenCollected) {
  testkit::LogCapture log("tarnbeck=info");
  const fs::path src = params_.source_root;
  const Bytes big = noise(3 * 1'048'576 + 12'345, 1);
  write_file(src / "big.bin", big);
  for (int i = 0; i < 20; ++i) {
    write_file(src / "small" / ("s" + std::to_string(i) + ".txt"), noise(1000 + i, 100 + i));
  }
  const Bytes twin = noise(2000, 7);
  write_file(src / "a" / "twin1.txt", twin);
  write_file(src / "b" / "twin2.txt", twin);

  auto first = send(100);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->published);
  const CasManifest sent = cached();
  EXPECT_EQ(sent.version, 100u);
  const auto& big_chunks = sent.files.at("big.bin").chunks;
  ASSERT_GE(big_chunks.size(), 3u);
  // The big file's full chunks stand alone; its short tail, the small files and one copy of
  // the twins travel in one micro-pack; the second twin is skipped.
  EXPECT_EQ(first->uploaded, big_chunks.size() + 21);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_EQ(first->files, sent.files.size());
  ASSERT_EQ(sent.packs.size(), 1u);
  EXPECT_EQ(sent.packs.begin()->second.chunks.size(), 22u);
  const std::string tail = big_chunks.back();
  EXPECT_TRUE(sent.packs.begin()->second.chunks.contains(tail));
  const std::string pack_id = sent.packs.begin()->first;
  auto keys = stored_keys();
  for (const auto& id : big_chunks) EXPECT_EQ(keys.contains(chunk_key(id)), id != tail) << id;
  EXPECT_TRUE(keys.contains("sync/pairs/p7/manifests/endpoint-e1/v100.json"));
  EXPECT_TRUE(keys.contains("sync/pairs/p7/packs/" + pack_id.substr(0, 2) + "/" +
                            pack_id.substr(2, 2) + "/" + pack_id));
  EXPECT_EQ(keys.size(), big_chunks.size() - 1 + 2);
  EXPECT_EQ(log.matching("[ShuttleMetrics] role=sender pair=p7 v=100 ").size(), 1u);
  EXPECT_EQ(log.matching("packs_uploaded=1 ").size(), 1u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("X-Amz"), std::string::npos) << l;
  // The spool directory of the run is gone with it.
  EXPECT_TRUE(fs::is_empty(params_.config_dir / "sync-pack-spool"));

  // Nothing changed: nothing is put, nothing published.
  const std::size_t puts = count("PUT", "/objects/");
  auto second = send(101);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(second->published);
  EXPECT_EQ(second->uploaded, 0u);
  EXPECT_EQ(second->skipped, first->uploaded + first->skipped);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(count("PUT", "/objects/"), puts);
  EXPECT_EQ(log.matching("[Shuttle] manifest unchanged pair=p7 ep=e1 fingerprint=" +
                         first->fingerprint.substr(0, 12) + " - skip publish")
                .size(),
            1u);
  EXPECT_EQ(log.matching("v=101 files=").size(), 1u);  // the short metrics line

  // The big file goes: its standalone chunks are collected; the pack stays, without the tail.
  fs::remove(src / "big.bin");
  auto third = send(102);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_TRUE(third->published);
  EXPECT_EQ(third->uploaded, 0u);
  keys = stored_keys();
  for (const auto& id : big_chunks) EXPECT_FALSE(keys.contains(chunk_key(id))) << id;
  EXPECT_TRUE(keys.contains("sync/pairs/p7/manifests/endpoint-e1/v102.json"));
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 0u);
  EXPECT_EQ(*index_->list_pack_ids("p7"), std::vector<std::string>{pack_id});
  ASSERT_EQ(cached().packs.size(), 1u);
  EXPECT_EQ(cached().packs.begin()->second.chunks.size(), 21u);
}

// Another holder of the index file keeps its write lock as the run's index statements start,
// until a task on the run's own event loop lets it go: the run must leave that loop serving
// while its statements wait, and end as an unhindered run does (the sends above).
TEST_F(ShuttleSenderTest, IndexStatementsWaitingForAnotherHoldersLockLeaveTheLoopServing) {
  testkit::LogCapture log("tarnbeck=info");
  const fs::path src = params_.source_root;
  write_file(src / "big.bin", noise(3 * 1'048'576 + 12'345, 1));
  for (int i = 0; i < 20; ++i) {
    write_file(src / "small" / ("s" + std::to_string(i) + ".txt"), noise(1000 + i, 100 + i));
  }
  const Bytes twin = noise(2000, 7);
  write_file(src / "a" / "twin1.txt", twin);
  write_file(src / "b" / "twin2.txt", twin);

  boost::asio::io_context io;
  IndexLockTrap trap(dir_ / "idx.sqlite", io);
  const auto trapped_send = [&](std::uint64_t version) {
    index_->set_statement_trace_for_testing([&trap](std::string_view) { trap.statement_starts(); });
    auto run = run_shuttle_sender(params_, version);
    auto outcome = testkit::run_on(io, std::move(run));
    index_->set_statement_trace_for_testing(nullptr);
    if (outcome && outcome->published) {
      EXPECT_TRUE(index_->record_published_manifest("p7", "e1", version, outcome->fingerprint));
    }
    return outcome;
  };

  // Planning, the known-chunk checks, the chunk and pack records and the publish.
  auto first = trapped_send(100);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->published);
  const CasManifest sent = cached();
  const auto& big_chunks = sent.files.at("big.bin").chunks;
  ASSERT_GE(big_chunks.size(), 3u);
  EXPECT_EQ(first->uploaded, big_chunks.size() + 21);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), big_chunks.size() - 1);
  ASSERT_EQ(index_->list_pack_ids("p7")->size(), 1u);
  const std::size_t first_waits = trap.taken();
  EXPECT_GE(first_waits, 5u);

  // The unchanged run reads the published fingerprint and saves the manifest it found.
  auto second = trapped_send(101);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(second->published);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(log.matching("[Shuttle] manifest unchanged pair=p7 ep=e1 fingerprint=" +
                         first->fingerprint.substr(0, 12) + " - skip publish")
                .size(),
            1u);
  EXPECT_GT(trap.taken(), first_waits);

  // Collection lists and forgets what the manifest no longer holds.
  fs::remove(src / "big.bin");
  auto third = trapped_send(102);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_TRUE(third->published);
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 0u);
  EXPECT_EQ(index_->list_pack_ids("p7")->size(), 1u);
  const auto keys = stored_keys();
  for (const auto& id : big_chunks) EXPECT_FALSE(keys.contains(chunk_key(id))) << id;
}

TEST_F(ShuttleSenderTest, WithoutMicroPacksEveryChunkStandsAloneAndNoSpoolIsMade) {
  params_.micro_packs_allowed = false;
  for (int i = 0; i < 5; ++i) {
    write_file(params_.source_root / ("f" + std::to_string(i)), noise(500, 30 + i));
  }
  auto outcome = send(7);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->uploaded, 5u);
  EXPECT_EQ(outcome->bytes, 2500u);
  EXPECT_TRUE(cached().packs.empty());
  EXPECT_FALSE(fs::exists(params_.config_dir / "sync-pack-spool"));
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 5u);
  EXPECT_EQ(stored_keys().size(), 6u);
}

TEST_F(ShuttleSenderTest, TheRunsActivityListsThePlannedFilesAndEndsWithAllTheirBytes) {
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  sync::SyncRunReporter run("run-1", tracker);
  sync::RunStarted started;
  started.sync_pair_id = "p7";
  run.emit_run_started(started, std::chrono::system_clock::now());
  params_.activity = tracker;
  params_.run_id = "run-1";
  write_file(params_.source_root / "b.txt", noise(3000, 71));
  write_file(params_.source_root / "a" / "c.txt", noise(1500, 72));
  write_file(params_.source_root / "a" / "twin.txt", noise(3000, 71));
  auto outcome = send(3);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto runs = tracker->list_sync_runs(std::chrono::system_clock::now());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].planned_files, 3u);
  EXPECT_EQ(runs[0].completed_files, 3u);
  EXPECT_EQ(runs[0].planned_bytes, 7500u);
  // Progress is capped by the planned bytes and ends exactly on them.
  EXPECT_EQ(runs[0].bytes_transferred, 7500u);
  EXPECT_EQ(runs[0].phase, sync::SyncRunPhase::kTransferring);
  auto page = tracker->query_sync_run_files("run-1", {}, std::chrono::system_clock::now());
  ASSERT_TRUE(page);
  std::vector<std::string> paths;
  for (const auto& f : page->items) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/c.txt", "a/twin.txt", "b.txt"}));
}

TEST_F(ShuttleSenderTest, MicroPacksAreCutAtSixteenMebibytesSealed) {
  // 600 single-chunk files of 30,000 bytes (sealed 30,028): 558 fit in the first pack, the
  // 559th would pass 16,777,216 bytes; the other 42 form the pack closed at the end.
  params_.chunking = {32'768, 4'194'304, 131'072};
  for (int i = 0; i < 600; ++i) {
    write_file(params_.source_root / fmt::format("d/{:03}", i), noise(30'000, 1000 + i));
  }
  auto outcome = send(9);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->uploaded, 600u);
  std::multiset<std::size_t> sizes;
  for (const auto& [id, pack] : cached().packs) sizes.insert(pack.chunks.size());
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{42, 558}));
}

TEST_F(ShuttleSenderTest, FailedUploadPublishesNothingAndTheRerunPutsOnlyWhatIsMissing) {
  params_.micro_packs_allowed = false;
  std::vector<Bytes> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(noise(400, 50 + i));
    write_file(params_.source_root / ("f" + std::to_string(i)), contents.back());
  }
  const std::string bad = chunk_id_of(contents[3]);
  ASSERT_TRUE(
      cloud().script("PUT", "/objects/" + chunk_key(bad), Json::array({{{"status", 400}}})));
  auto failed = send(20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "upload chunk from f3: R2 PUT failed for chunk " + bad + ": 400 Bad Request");
  EXPECT_EQ(count("POST", "/api/sync/manifests/publish"), 0u);
  EXPECT_FALSE(*index_->is_chunk_known("p7", bad));
  EXPECT_FALSE(index_->cached_manifest("p7", "e1", "published")->has_value());

  const std::size_t known = index_->list_chunk_hashes("p7")->size();
  const std::size_t puts = count("PUT", "/objects/sync/pairs/p7/chunks/");
  auto rerun = send(21);
  ASSERT_TRUE(rerun) << rerun.error().to_string();
  EXPECT_TRUE(rerun->published);
  EXPECT_EQ(rerun->uploaded, 6 - known);
  EXPECT_EQ(rerun->skipped, known);
  EXPECT_EQ(count("PUT", "/objects/sync/pairs/p7/chunks/"), puts + 6 - known);
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 6u);
}

// A chunk upload that fails while the next batch's presign is still unanswered ends the run at
// once: the run takes finished uploads while it waits for the presign.
TEST_F(ShuttleSenderTest, AnUploadFailingWhileTheNextPresignWaitsEndsTheRunAtOnce) {
  params_.micro_packs_allowed = false;  // every chunk stands alone; two per batch
  for (int i = 0; i < 6; ++i) {
    write_file(params_.source_root / ("f" + std::to_string(i)), noise(400, 70 + i));
  }
  // The first batch is presigned at once; the second batch's presign is held.
  ASSERT_TRUE(cloud().script("POST", "/api/storage/r2/presign-upload",
                             Json::array({Json::object(), {{"hold", "presign"}}})));
  // The first chunk PUT (of the first batch) fails once the test lets it.
  ASSERT_TRUE(cloud().script("PUT", "/objects/sync/pairs/p7/chunks/*",
                             Json::array({{{"hold", "put"}, {"status", 400}}})));
  auto run = std::async(std::launch::async, [this] { return send(30); });
  const auto waited = [](const std::function<bool()>& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  const bool second_presign_sent =
      waited([this] { return count("POST", "/api/storage/r2/presign-upload") >= 2; });
  ASSERT_TRUE(cloud().control("POST", "release", {{"name", "put"}}));
  const bool ended_while_held =
      waited([&run] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_TRUE(cloud().control("POST", "release", {{"name", "presign"}}));
  auto failed = run.get();
  EXPECT_TRUE(second_presign_sent);
  EXPECT_TRUE(ended_while_held) << "the run waited for the held presign";
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("upload chunk from f", 0), 0u)
      << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find(": 400 Bad Request"), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(count("POST", "/api/sync/manifests/publish"), 0u);
}

TEST_F(ShuttleSenderTest, EveryGenerationUnderAPayloadPrefixUploadsItsChunksAfresh) {
  params_.micro_packs_allowed = false;
  for (int i = 0; i < 3; ++i) {
    write_file(params_.source_root / ("f" + std::to_string(i)), noise(700, 60 + i));
  }
  const std::string first_prefix = "sync/pairs/p7/payloads/endpoint-e1/v1/";
  params_.payload_prefix = first_prefix;
  auto first = send(1);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->uploaded, 3u);

  // One file changes. The cached base is fresh, yet the next generation reads and uploads
  // every file under its own prefix, and nothing is collected.
  write_file(params_.source_root / "f0", noise(700, 99));
  const std::string second_prefix = "sync/pairs/p7/payloads/endpoint-e1/v2/";
  params_.payload_prefix = second_prefix;
  auto second = send(2);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(second->published);
  EXPECT_EQ(second->uploaded, 3u);
  EXPECT_EQ(second->skipped, 0u);
  const auto keys = stored_keys();
  for (const auto& [path, file] : cached().files) {
    EXPECT_TRUE(keys.contains(chunk_object_key("p7", second_prefix, file.chunks.at(0)))) << path;
  }
  EXPECT_EQ(count("POST", "/api/sync/manifests/gc-chunks"), 0u);
  EXPECT_EQ(index_->list_chunk_hashes(second_prefix)->size(), 3u);

  // The live view lists the files the first plan found changed; the second plan reads every
  // file, yet the rows and the progress stay those of the announced list.
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  sync::SyncRunReporter run("run-3", tracker);
  run.emit_run_started(sync::RunStarted{}, std::chrono::system_clock::now());
  params_.activity = tracker;
  params_.run_id = "run-3";
  write_file(params_.source_root / "f1", noise(900, 98));
  params_.payload_prefix = "sync/pairs/p7/payloads/endpoint-e1/v3/";
  auto third = send(3);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->uploaded, 3u);
  const auto runs = tracker->list_sync_runs(std::chrono::system_clock::now());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].planned_files, 1u);
  EXPECT_EQ(runs[0].completed_files, 1u);
  EXPECT_EQ(runs[0].planned_bytes, 900u);
  EXPECT_EQ(runs[0].bytes_transferred, 900u);
  auto page = tracker->query_sync_run_files("run-3", {}, std::chrono::system_clock::now());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].relative_path, "f1");
}

}  // namespace
}  // namespace tarnbeck::shuttle
