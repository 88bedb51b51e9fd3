/*
 * Exercises the two stores first as text and then as files. The text tests list accepted and
 * refused documents, follow a version 1 revision store through its upgrade, and check that written
 * text reads back to equal entries. The file tests save into temporary directories and look at
 * content, permissions and leftover files, both when a save succeeds and when the target cannot be
 * replaced.
 */
#include "core/crypto/epk_stores.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::crypto {
namespace {

namespace fs = std::filesystem;

TEST(EpkStoresTest, NonceStoreReadingRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Member order and unknown members do not matter, but a repeated "version" or "entries" is
  // refused. 18446744073709551616 is 2^64, one more than the time field holds. In the invalid
  // UTF-8 case, C3 opens a two-byte sequence that 28 cannot continue. The array form [1,{}] reads
  // here, though the revision store refuses its counterpart.
  const Case cases[] = {
      {R"({"version":1,"entries":{"a:0123":5}})", true},
      {" \n{\"version\":1,\"entries\":{}}\r\n\t", true},
      {R"({"comment":{"x":[1,{"y":null}]},"entries":{},"version":1})", true},
      {"", false},
      {R"({"version":2,"entries":{}})", false},
      {R"({"entries":{}})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"entries":{},"entries":{}})", false},
      {R"({"version":1,"version":1,"entries":{}})", false},
      {R"({"version":1,"entries":{"a":1.5}})", false},
      {R"({"version":1,"entries":{"a":-1}})", false},
      {R"({"version":1,"entries":{"a":1e3}})", false},
      {R"({"version":1,"entries":{"a":18446744073709551616}})", false},
      {R"({"version":"1","entries":{}})", false},
      {R"({"version":1,"entries":{}}{"version":1,"entries":{}})", false},
      {"\xEF\xBB\xBF{\"version\":1,\"entries\":{}}", false},
      {"{\"version\":1,\"entries\":{\"\xC3\x28\":1}}", false},
      {"[1,{}]", true},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_nonce_store(c.text).has_value(), c.reads) << c.text;
  // Repeated keys inside "entries" are not an error, unlike a repeated "entries" member: the last
  // value, 2, is kept.
  auto later_wins = read_nonce_store(R"({"version":1,"entries":{"k":1,"k":2}})");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->entries.at("k"), 2u);
}

TEST(EpkStoresTest, RevisionStoreVersionsAndUpgrade) {
  auto legacy =
      read_task_revision_store(R"({"version":1,"entries":{"t1":3,"t2":18446744073709551615}})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->version, 2);
  EXPECT_EQ(legacy->entries.at("t1"), (DurableTaskAcceptance{3, std::nullopt, std::nullopt}));
  EXPECT_EQ(legacy->entries.at("t2").revision, 18446744073709551615u);

  // The null hash reads as absent and the unknown "x" is skipped, so neither appears when the
  // store is written again.
  auto current = read_task_revision_store(
      R"({"version":2,"entries":{"t":{"revision":4,"payloadHash":null,"signerFingerprint":"fp","x":1}}})");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->entries.at("t"), (DurableTaskAcceptance{4, std::nullopt, "fp"}));
  EXPECT_EQ(write_task_revision_store(*current),
            R"({"version":2,"entries":{"t":{"revision":4,"signerFingerprint":"fp"}}})");

  // The last two entries show that the version decides the shape: version 2 refuses a bare number,
  // and version 1 refuses an object. The array form fails because the version is looked up by
  // name.
  const char* refused[] = {
      R"({"version":"2","entries":{}})",
      R"({"version":3,"entries":{}})",
      R"({"version":0,"entries":{}})",
      R"({"version":-2,"entries":{}})",
      R"({"version":2.0,"entries":{}})",
      R"({"entries":{}})",
      R"([2,{}])",
      R"({"version":2,"entries":{"t":{"payloadHash":"h"}}})",
      R"({"version":2,"entries":{"t":{"revision":1,"revision":1}}})",
      R"({"version":2,"entries":{"t":3}})",
      R"({"version":1,"entries":{"t":{"revision":3}}})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_task_revision_store(text)) << text;
}

TEST(EpkStoresTest, WrittenFormsRoundTrip) {
  DurableNonceCache cache;
  // The quote in the second key must be escaped for the text to read back, and 0 is an ordinary
  // time value.
  cache.entries = {{"fp:0123456789abcdef", 1700000000000}, {"quote\"key", 0}};
  const std::string text = write_nonce_store(cache);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  // `rfind` with position 0 can match only at the start, so this checks the prefix: version first,
  // then entries.
  EXPECT_EQ(text.rfind("{\"version\":1,\"entries\":{", 0), 0u);
  // Compares maps rather than text, because the order of the written entries is not fixed.
  EXPECT_EQ(read_nonce_store(text)->entries, cache.entries);

  DurableTaskRevisions revisions;
  // One entry has both optional members and the other has neither, so both written shapes are read
  // back.
  revisions.entries = {{"a", {1, "h", "f"}}, {"b", {2, std::nullopt, std::nullopt}}};
  EXPECT_EQ(read_task_revision_store(write_task_revision_store(revisions))->entries,
            revisions.entries);
  EXPECT_EQ(write_nonce_store(DurableNonceCache{}), R"({"version":1,"entries":{}})");
  // Every strict prefix of a written store is refused.
  const std::string rev_text = write_task_revision_store(revisions);
  for (std::size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(read_nonce_store(text.substr(0, n))) << n;
  for (std::size_t n = 0; n < rev_text.size(); ++n) {
    EXPECT_FALSE(read_task_revision_store(rev_text.substr(0, n))) << n;
  }
}

TEST(EpkStoresTest, SavesAtomicallyAndOwnerOnly) {
  testkit::TempDir dir;
  // "conf" does not exist yet; the save has to create it, which is why its mode is checked below.
  const fs::path path = dir / "conf" / "epk-nonces.json";
  ASSERT_TRUE(save_nonce_store(path, {{"k", 1}}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*platform::read_file(path), R"({"version":1,"entries":{"k":1}})");
  // Only the store file is in the directory: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The second store goes into the directory made by the first save, so this one takes the path
  // where the parent already exists.
  const fs::path revisions = task_revision_store_path(path);
  EXPECT_EQ(revisions, dir / "conf" / "epk-task-revisions.json");
  EXPECT_EQ(nonce_store_path_for_config(dir / "conf" / "config.toml"), path);
  ASSERT_TRUE(save_task_revision_store(revisions, {{"t", {1, "h", "f"}}}));
  EXPECT_EQ(
      *platform::read_file(revisions),
      R"({"version":2,"entries":{"t":{"revision":1,"payloadHash":"h","signerFingerprint":"f"}}})");
}

TEST(EpkStoresTest, UnwritableStoreRefusesAndKeepsTheOldFile) {
  testkit::TempDir dir;
  // The target's place is taken by a directory: the replacement cannot happen.
  const fs::path blocked = dir / "epk-nonces.json";
  // The child makes the blocking directory non-empty and lets the test see that its content
  // survives the failed save.
  fs::create_directories(blocked / "inside");
  auto saved = save_nonce_store(blocked, {{"new", 2}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), EpkError::kReplayStoreUnavailable);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The single entry is the blocking directory itself, so the failed save left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The parent is a regular file: the directory cannot be made.
  std::ofstream(dir / "plain") << "x";
  // The temporary stream above is closed at the end of its statement, so "plain" is complete by
  // now. It exists, so the save skips creating a directory and fails when it writes beneath a
  // regular file.
  EXPECT_EQ(save_task_revision_store(dir / "plain" / "epk-task-revisions.json", {}).error(),
            EpkError::kReplayStoreUnavailable);
}

}  // namespace
}  // namespace tarnbeck::crypto
