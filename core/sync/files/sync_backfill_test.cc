/*
 * Runs the backfill over real files whose base entries come from a real scan, then checks the
 * summary, the stored proofs and the log. The fixture's add writes a file and records it under the
 * leg "pair"; each test then alters files, budget or access rights before the run.
 */
#include "core/sync/files/sync_backfill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/sync/files/file_checksum.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "platform/access_checks_for_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// Gives each test its own share and state directory inside one temporary directory. The temporary
// directory is declared first because members are initialised in declaration order and both paths
// are built from it.
class SyncBackfillTest : public ::testing::Test {
 protected:
  // Writes |size| bytes at |rel| and records the file in the base as a scan would.
  FileSyncState add(const std::string& rel, std::size_t size, char fill) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    // The scan covers the whole share, so the loop below picks out the one file just written.
    Result<ScanResult> scan = scan_folder(root_);
    EXPECT_TRUE(scan);
    FileSyncState s;
    for (const auto& m : scan->files) {
      if (m.path != rel) continue;
      s.size = m.size;
      s.mtime = m.mtime;
      s.mtime_ns = m.mtime_ns;
      s.content_hash = m.content_hash;
    }
    EXPECT_TRUE(update_sync_snapshot(dir_, "pair", [&](SyncSnapshot& snap) {
      snap.files[rel] = s;
      return true;
    }));
    return s;
  }
  testkit::TempDir tmp_;
  fs::path root_ = tmp_ / "share";
  fs::path dir_ = tmp_ / "sync";
};

TEST_F(SyncBackfillTest, NoCandidatesLogsNothing) {
  // At 100 bytes the fingerprint covers the whole file, so it needs no proof.
  add("small", 100, 'a');
  testkit::LogCapture log;
  EXPECT_EQ(run_sync_backfill(dir_, "pair", root_), BackfillSummary{});
  EXPECT_TRUE(log.matching("[SyncBackfill]").empty());
}

TEST_F(SyncBackfillTest, BudgetStopsAfterTheFirstFileAndProofsMatchB3) {
  add("a", 70000, 'a');
  add("b", 80000, 'b');
  testkit::LogCapture log;
  // "a" is hashed although 70000 is over the budget of 100; for "b", 70000 + 80000 is over it and
  // the run stops, leaving 1 candidate.
  EXPECT_EQ(run_sync_backfill(dir_, "pair", root_, 100), (BackfillSummary{1, 70000, 1}));
  SyncSnapshot got = load_sync_snapshot(dir_, "pair");
  EXPECT_EQ(got.files["a"].strong_hash, *blake3_file_hex(root_ / "a"));
  EXPECT_EQ(got.files["b"].strong_hash, std::nullopt);
  EXPECT_EQ(log.matching("[SyncBackfill] pair: recorded 1 proof(s) (0 MiB hashed), 1 candidate(s) "
                         "remaining")
                .size(),
            1u);
}

TEST_F(SyncBackfillTest, ChangedFilesAreNotProven) {
  add("same", 70000, 'a');
  add("grown", 70000, 'b');
  add("rewritten", 70000, 'c');
  std::ofstream(root_ / "grown", std::ios::app) << "more";
  {
    // Same size, other content at the end, time moved to another second.
    std::fstream f(root_ / "rewritten", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 69999 is the last byte, so the size stays 70000.
    f.seekp(69999);
    f << 'z';
  }
  // The time is moved by hand, since the rewrite may fall in the same second as the scan.
  fs::last_write_time(root_ / "rewritten",
                      fs::last_write_time(root_ / "rewritten") + std::chrono::seconds(5));
  EXPECT_EQ(run_sync_backfill(dir_, "pair", root_), (BackfillSummary{1, 70000, 2}));
  SyncSnapshot got = load_sync_snapshot(dir_, "pair");
  EXPECT_TRUE(got.files["same"].strong_hash.has_value());
  EXPECT_FALSE(got.files["grown"].strong_hash.has_value());
  EXPECT_FALSE(got.files["rewritten"].strong_hash.has_value());
}

TEST_F(SyncBackfillTest, RecordsAcrossBatchesAndSurvivesAFailedWrite) {
  // Sizes run from 65537 to 65553, just over the 65536 limit. With "late" there are 18 candidates,
  // so batches of 8, 8 and 2.
  for (int i = 0; i < 17; ++i) add("f" + std::to_string(100 + i), 65537 + i, 'x');
  add("late", 90000, 'y');

  // The state directory belongs to another user and refuses writes: every batch fails, each
  // with a warning, and the backfill goes on.
  if (std::system(("chown 65534 '" + dir_.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "needs root to give the state directory to another user";
  }
  // Only the write bits go; the base must still be readable, or there would be no candidates.
  fs::permissions(dir_, fs::perms::all & ~(fs::perms::owner_write | fs::perms::group_write |
                                           fs::perms::others_write));
  BackfillSummary failed;
  testkit::LogCapture log;
  {
    platform::EnforcedAccessChecks checks;
    failed = run_sync_backfill(dir_, "pair", root_);
  }
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_EQ(std::system(("chown 0 '" + dir_.string() + "'").c_str()), 0);
  EXPECT_EQ(failed.recorded, 0u);
  EXPECT_EQ(failed.remaining, 18u);
  const auto warnings = log.matching("[SyncBackfill] failed to record proofs for pair: ");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("Failed to create sync dir"), std::string::npos) << warnings[0];

  // The failed run left no proofs behind, so all 18 are done now. The offsets 0 to 16 add up to
  // 136, giving 1204265 bytes.
  EXPECT_EQ(run_sync_backfill(dir_, "pair", root_),
            (BackfillSummary{18, 17 * 65537 + 136 + 90000, 0}));
}

}  // namespace
}  // namespace tarnbeck::sync
