// The start-up journals: the sealing-key sweep by age and name, and reading the journaled
// peer-to-peer transfers.
#include "apps/endpoint/agent/daemon/startup_journals.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/codec.h"
#include "platform/failing_listing_for_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

void touch(const fs::path& p, fs::file_time_type when, const std::string& text = "{}") {
  std::ofstream(p) << text;
  fs::last_write_time(p, when);
}

TEST(SealingKeySweepTest, RemovesOnlyOldJsonFiles) {
  testkit::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const seconds week(604800);
  touch(dir.path() / "old.json", now - week - seconds(1));
  touch(dir.path() / "young.json", now - hours(24 * 6));
  touch(dir.path() / "old.json.tmp", now - week * 4);
  touch(dir.path() / "old.JSON", now - week * 4);
  touch(dir.path() / "future.json", now + hours(1));
  EXPECT_EQ(sweep_sealing_key_journal(dir.path(), week, now), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "old.json"));
  for (const char* kept : {"young.json", "old.json.tmp", "old.JSON", "future.json"}) {
    EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  }
  EXPECT_EQ(sweep_sealing_key_journal(dir.path() / "missing", week, now), 0u);
}

// An entry whose age cannot be read (a link to nothing) is named in a warning and stays; the
// sweep goes on with the others.
TEST(SealingKeySweepTest, WarnsOfAnEntryWhoseAgeCannotBeRead) {
  testkit::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const seconds week(604800);
  touch(dir.path() / "old.json", now - week);
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
  testkit::LogCapture log;
  EXPECT_EQ(sweep_sealing_key_journal(dir.path(), week, now), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "old.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.json"));
  const auto warned = log.matching("[R2] Failed to read sealing-key journal entry: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("dangling.json"), std::string::npos) << warned[0];
}

// A listing that fails part way is named in a warning; what was swept before it stays swept.
TEST(SealingKeySweepTest, WarnsOfAListingThatFailsPartWay) {
  testkit::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const seconds week(604800);
  for (const char* name : {"a.json", "b.json", "c.json"}) touch(dir.path() / name, now - week);
  testkit::LogCapture log;
  platform::FailingListingForTesting failing(dir.path(), 3);
  const std::uint32_t swept = sweep_sealing_key_journal(dir.path(), week, now);
  EXPECT_EQ(failing.failures(), 1u);
  EXPECT_LT(swept, 3u);
  const auto warned = log.matching("[R2] Failed to read sealing-key journal entry: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Input/output error"), std::string::npos) << warned[0];
}

TEST(PendingTransfersTest, ReadsValidFilesAndKeepsBadOnes) {
  testkit::LogCapture log;
  testkit::TempDir dir;
  EXPECT_TRUE(read_pending_transfers(dir.path() / "missing").empty());
  EXPECT_TRUE(log.matching("[P2P]").empty());

  cloud::TransferTask record;
  record.transfer_id = "t-1";
  record.role = "sender";
  record.file_name = "a.txt";
  const std::string task = codec::write(record);
  std::ofstream(dir.path() / "t-1.json") << task;
  std::ofstream(dir.path() / "bad.json") << "{not json";
  std::ofstream(dir.path() / "t-2.json.tmp") << task;
  auto tasks = read_pending_transfers(dir.path());
  EXPECT_EQ(log.matching("[P2P] Ignoring unreadable pending transfer").size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "bad.json"));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].transfer_id, "t-1");
}

// A journal folder whose listing fails part way is named in a warning; the tasks read before the
// failure are kept.
TEST(PendingTransfersTest, WarnsOfAListingThatFailsPartWay) {
  testkit::TempDir dir;
  for (const char* id : {"t-1", "t-2", "t-3"}) {
    cloud::TransferTask record;
    record.transfer_id = id;
    record.role = "sender";
    record.file_name = "a.txt";
    std::ofstream(dir.path() / (std::string(id) + ".json")) << codec::write(record);
  }
  testkit::LogCapture log;
  platform::FailingListingForTesting failing(dir.path(), 3);
  auto tasks = read_pending_transfers(dir.path());
  EXPECT_EQ(failing.failures(), 1u);
  EXPECT_GE(tasks.size(), 1u);  // two entries are "." and ".." at most
  EXPECT_LT(tasks.size(), 3u);
  const auto warned = log.matching("[P2P] Failed to read pending transfer entry: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Input/output error"), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace tarnbeck::agent
