// The delayed proof backfill of bidirectional pairs: which pairs are set up, once each, and the
// task's run against a real leg snapshot and real files.
#include "apps/endpoint/agent/daemon/pair_backfill.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/sync/files/file_checksum.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;

sync::SyncPairConfig pair(std::string id, std::string direction, bool sync_delete,
                          std::optional<std::string> path) {
  sync::SyncPairConfig p;
  p.id = std::move(id);
  p.direction = std::move(direction);
  p.sync_delete = sync_delete;
  p.source_local_path = std::move(path);
  return p;
}

TEST(PairsToBackfillTest, BidirectionalDeletingPairsWithAFolderOnceEach) {
  const std::vector<sync::SyncPairConfig> list = {
      pair("a", "bidirectional", true, "/data/a"),
      pair("push", "push", true, "/data/p"),                   // one way
      pair("keep", "bidirectional", false, "/data/k"),         // deletions not propagated
      pair("elsewhere", "bidirectional", true, std::nullopt),  // folder not held here
      pair("b", "bidirectional", true, "/data/b"),
  };
  std::set<std::string> set_up;
  EXPECT_EQ(pairs_to_backfill(list, set_up),
            (std::vector<BackfillPair>{{"a", "/data/a"}, {"b", "/data/b"}}));
  EXPECT_EQ(set_up, (std::set<std::string>{"a", "b"}));
  // The next heartbeat lists them again: nothing new; a pair that appears later is set up.
  EXPECT_TRUE(pairs_to_backfill(list, set_up).empty());
  std::vector<sync::SyncPairConfig> later = list;
  later[2].sync_delete = true;
  EXPECT_EQ(pairs_to_backfill(later, set_up), (std::vector<BackfillPair>{{"keep", "/data/k"}}));
}

class PairBackfillTaskTest : public ::testing::Test {
 protected:
  // A file over the fingerprint's whole-content limit, in the base as a scan records it.
  void SetUp() override {
    fs::create_directories(root_);
    std::ofstream(root_ / "big.bin", std::ios::binary) << std::string(100000, 'q');
    Result<sync::ScanResult> scan = sync::scan_folder(root_);
    ASSERT_TRUE(scan);
    std::vector<std::pair<std::string, sync::FileSyncState>> entries;
    for (const auto& m : scan->files) {
      if (m.is_dir) continue;
      entries.emplace_back(m.path, sync::FileSyncState{m.size, m.mtime, m.mtime_ns, 1,
                                                       m.content_hash, std::nullopt});
    }
    ASSERT_TRUE(sync::record_leg_snapshot(sync_dir_, "pair1", entries));
  }
  std::optional<std::string> proof() {
    return sync::load_sync_snapshot(sync_dir_, "pair1").files.at("big.bin").strong_hash;
  }

  testkit::TempDir tmp_;
  fs::path root_ = tmp_ / "share";
  fs::path sync_dir_ = tmp_ / "config" / "sync";
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(1, 8);
};

boost::asio::awaitable<bool> run_backfill(DaemonClock clock, std::shared_ptr<BlockingPool> pool,
                                          fs::path sync_dir, BackfillPair pair) {
  co_await run_delayed_backfill(clock, kPairBackfillDelay, std::move(pool), std::move(sync_dir),
                                std::move(pair));
  co_return true;
}

TEST_F(PairBackfillTaskTest, RecordsTheProofAfterTheDelay) {
  // At this speed the minute passes in under a millisecond of real time.
  const DaemonClock fast(100000);
  EXPECT_TRUE(testkit::run_sync(run_backfill(fast, pool_, sync_dir_, {"pair1", root_.string()})));
  EXPECT_EQ(proof(), *sync::blake3_file_hex(root_ / "big.bin"));
}

boost::asio::awaitable<bool> abort_while_waiting(TaskHandle<void>* task) {
  task->abort();
  (void)co_await task->join();
  co_return true;
}

TEST_F(PairBackfillTaskTest, AnAbortedTaskRecordsNothing) {
  boost::asio::io_context io;
  TaskHandle<void> task =
      spawn_task(io.get_executor(),
                 run_delayed_backfill(DaemonClock(), kPairBackfillDelay, pool_, sync_dir_,
                                      BackfillPair{"pair1", root_.string()}),
                 "backfill");
  testkit::run_on(io, abort_while_waiting(&task));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(proof(), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::agent
