#include "apps/endpoint/agent/daemon/stale_partials.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine_facts.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& p, std::chrono::hours age) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(PartialScanTest, ClassifiesNames) {
  struct Case {
    std::string name;
    std::optional<PartialKind> kind;
  };
  const Case cases[] = {
      {".a.tarnbeck-unpack-tmp", PartialKind::kTempDir},
      {".tb-abcdefgh.tmp", PartialKind::kTempDir},
      {".tb-abc.tmp", PartialKind::kTempFile},  // too short for the ".tb-" rule: "." ... ".tmp"
      {".tb-abcd$fgh.tmp", PartialKind::kTempFile},
      {".tarnbeck-shuttle-chunks.x.tarnbeck-tmp", PartialKind::kTempDir},
      {"a.tarnbeck-bundle-tmp", PartialKind::kTempFile},
      {"a.tarnbeck-tmp", PartialKind::kTempFile},
      {".a.tmp", PartialKind::kTempFile},
      {".tmp", std::nullopt},
      {".a.progress", PartialKind::kProgressFile},
      {".progress", std::nullopt},
      {"report.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_partial_name(c.name), c.kind) << c.name;
}

TEST(StalePartialSweepTest, RemovesOnlyStaleEntries) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path share = dir / "share";
  touch(share / "docs" / ".old.progress", 8 * 24h);
  touch(share / "docs" / ".new.progress", 24h);
  touch(share / "docs" / "keep.txt", 30 * 24h);
  // A stale temporary directory (its marker is old) holding stale temporary files.
  const fs::path tmpdir = share / ".tb-0123456789.tmp";
  touch(tmpdir / ".tarnbeck.progress", 9 * 24h);
  touch(tmpdir / ".inner.tmp", 9 * 24h);
  // A fresh temporary directory: its marker is new even though the directory itself is old.
  const fs::path fresh_dir = share / ".tb-abcdefghij.tmp";
  touch(fresh_dir / ".tarnbeck.progress", 1h);
  fs::last_write_time(fresh_dir, fs::file_time_type::clock::now() - 30 * 24h);
  // Behind a directory link: never touched.
  const fs::path outside = dir / "outside";
  touch(outside / ".linked.progress", 30 * 24h);
  fs::create_directory_symlink(outside, share / "link");

  auto summary = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(summary.removed, 2u);
  EXPECT_EQ(summary.shares, 1u);
  EXPECT_FALSE(fs::exists(share / "docs" / ".old.progress"));
  EXPECT_TRUE(fs::exists(share / "docs" / ".new.progress"));
  EXPECT_TRUE(fs::exists(share / "docs" / "keep.txt"));
  EXPECT_FALSE(fs::exists(tmpdir));
  EXPECT_TRUE(fs::exists(fresh_dir));
  EXPECT_TRUE(fs::exists(outside / ".linked.progress"));
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial " +
                         (share / "docs" / ".old.progress").string() + " (age 8d)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial").size(), 2u);
  EXPECT_TRUE(log.matching(".inner.tmp").empty());
}

TEST(StalePartialSweepTest, EmptyAndMissingRoots) {
  testkit::TempDir dir;
  auto none = sweep_stale_partials({}, kStalePartialMaxAge);
  EXPECT_EQ(none.removed, 0u);
  EXPECT_EQ(none.shares, 0u);
  auto missing = sweep_stale_partials({dir / "nope"}, kStalePartialMaxAge);
  EXPECT_EQ(missing.removed, 0u);
  EXPECT_EQ(missing.shares, 1u);
}

TEST(StalePartialSweepTest, MarkerlessTempDirIsStaleWhateverItsAge) {
  testkit::TempDir dir;
  fs::create_directories(dir / "s" / ".x.tarnbeck-unpack-tmp");
  auto found =
      collect_stale_partials(dir / "s", kStalePartialMaxAge, fs::file_time_type::clock::now());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, PartialKind::kTempDir);
}

TEST(StalePartialSweepTest, UndeletableEntryIsReportedAndTheSweepGoesOn) {
  if (platform::effective_uid() == 0) GTEST_SKIP() << "root may delete anything";
  testkit::TempDir dir;
  testkit::LogCapture log;
  touch(dir / "s" / "locked" / ".a.progress", 10 * 24h);
  touch(dir / "s" / "open" / ".b.progress", 10 * 24h);
  fs::permissions(dir / "s" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto summary = sweep_stale_partials({dir / "s"}, kStalePartialMaxAge);
  fs::permissions(dir / "s" / "locked", fs::perms::owner_all);
  EXPECT_EQ(summary.removed, 1u);
  EXPECT_EQ(log.matching("[Cleanup] Failed to remove stale partial").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::agent
