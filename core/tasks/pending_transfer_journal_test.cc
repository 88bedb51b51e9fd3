#include "core/tasks/pending_transfer_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/codec/codec.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

cloud::TransferTask task_with_id(std::string id) {
  cloud::TransferTask t;
  t.transfer_id = std::move(id);
  t.role = "sender";
  t.file_name = "a.bin";
  t.source_path = "/a.bin";
  t.target_peer.peer_id = "12D3KooW";
  return t;
}

TEST(PendingTransferJournal, EntryHoldsTheWholeTaskAndReadsBack) {
  testkit::TempDir config;
  const cloud::TransferTask task = task_with_id("t-1");
  ASSERT_TRUE(write_pending_transfer_entry(config.path(), task));
  const fs::path entry = journal_file_path(pending_transfers_dir(config.path()), "t-1");
  EXPECT_EQ(entry, config.path() / "pending-p2p-transfers" / "t-1.json");
  const std::string text = read_text(entry);
  EXPECT_TRUE(text.starts_with("{\n  \"transferId\": \"t-1\"")) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(codec::read<cloud::TransferTask>(text).value(), task);
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Ids that lose characters under a plain filter must still get entries of their own.
TEST(PendingTransferJournal, DistinctIdsNeverShareAnEntry) {
  testkit::TempDir config;
  const std::string ids[] = {"a/b", "ab", "a:b", "/:", "", "a_b", "a b"};
  for (const auto& id : ids)
    ASSERT_TRUE(write_pending_transfer_entry(config.path(), task_with_id(id)));
  const fs::path dir = pending_transfers_dir(config.path());
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, std::size(ids));
  for (const auto& id : ids) {
    auto back = codec::read<cloud::TransferTask>(read_text(journal_file_path(dir, id)));
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(back->transfer_id, id);
    EXPECT_EQ(journal_file_path(dir, id).parent_path(), dir) << id;
  }
}

TEST(PendingTransferJournal, RemoveLogsOnlyWhenSomethingWasRemoved) {
  testkit::TempDir config;
  testkit::LogCapture log;
  remove_pending_transfer_journal(config.path(), "t-9");
  EXPECT_TRUE(log.matching("t-9").empty());
  ASSERT_TRUE(write_pending_transfer_entry(config.path(), task_with_id("t-9")));
  remove_pending_transfer_journal(config.path(), "t-9");
  EXPECT_FALSE(fs::exists(journal_file_path(pending_transfers_dir(config.path()), "t-9")));
  EXPECT_EQ(log.matching("[P2P] Removed pending transfer journal: t-9").size(), 1u);
}

TEST(PendingTransferJournal, AFailedWriteIsLoggedNotThrown) {
  testkit::TempDir config;
  // A file where the directory belongs.
  std::ofstream(config / "pending-p2p-transfers") << "x";
  testkit::LogCapture log;
  EXPECT_FALSE(write_pending_transfer_entry(config.path(), task_with_id("t-2")));
  write_pending_transfer_journal(config.path(), task_with_id("t-2"));
  EXPECT_EQ(
      log.matching("[P2P] Could not journal transfer t-2: Failed to create p2p pending dir").size(),
      1u);
}

}  // namespace
}  // namespace tarnbeck::tasks
