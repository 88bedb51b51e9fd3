#include "core/sharelink/pending_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/base/blake3_hasher.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

TEST(PendingStoreTest, FileNamesKeepOnlySafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"3f2a-77_b", "3f2a-77_b.json"},
      {"ab/c d", "abcd." + blake3_hex(blake3("ab/c d")).substr(0, 32) + ".json"},
      {"../../etc/passwd",
       "etcpasswd." + blake3_hex(blake3("../../etc/passwd")).substr(0, 32) + ".json"},
      {"./:*?", "unknown." + blake3_hex(blake3("./:*?")).substr(0, 32) + ".json"},
      {"", "unknown." + blake3_hex(blake3("")).substr(0, 32) + ".json"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(pending_task_file_name(id), name) << id;
}

// Ids that differ only in the characters a file name drops, or that reduce to another id,
// keep files of their own: persisting one never replaces the other's task.
TEST(PendingStoreTest, DistinctIdsNeverShareAFile) {
  const std::vector<std::string> ids = {"abcd", "ab/cd", "ab cd",   "a.bcd", "é1", "1",
                                        "è1",   "",      "unknown", "?",     "!"};
  std::set<std::string> names;
  for (const auto& id : ids) {
    const std::string name = pending_task_file_name(id);
    EXPECT_TRUE(is_task_file_name(name)) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second) << id << " shares " << name;
  }
}

TEST(PendingStoreTest, OnlyJsonExtensionsAreTasks) {
  const std::pair<const char*, bool> cases[] = {
      {"a.json", true},        {"a.b.json", true},
      {"x.JSON", false},       {".json", false},
      {"notes.txt", false},    {"json", false},
      {"a.json.tmp-1", false}, {"s-0123456789abcdef.package-v1", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_task_file_name(name), want) << name;
}

signaling::ShareLinkUploadRequest plain_task() {
  signaling::ShareLinkUploadRequest t;
  t.staging_id = "st-1";
  t.share_id = "sh";
  t.path = "docs/a.txt";
  t.chunk_size = 4;
  t.file_size = 9;
  return t;
}

TEST(PendingStoreTest, PlainTaskIsStoredWithTheSevenKeysPretty) {
  EXPECT_EQ(encode_pending_task(plain_task()),
            "{\n"
            "  \"stagingId\": \"st-1\",\n"
            "  \"shareId\": \"sh\",\n"
            "  \"path\": \"docs/a.txt\",\n"
            "  \"isFolder\": false,\n"
            "  \"chunkSize\": 4,\n"
            "  \"fileSize\": 9,\n"
            "  \"urls\": []\n"
            "}");
}

TEST(PendingStoreTest, PersistIsOwnerOnlyAtomicAndReadsBack) {
  testkit::TempDir config;
  const fs::path dir = pending_share_link_dir(config.path());
  auto task = plain_task();
  task.urls = {{"_chunks/0", "https://b.example/o?X-Amz-Signature=abc"}};
  task.manifest = signaling::ShareLinkManifest{{{"a", 1, std::nullopt}, {"b", 2, 7}}, 3};
  task.encryption_key = std::string(64, 'a');
  task.source_mtime_ms = -5;
  {
    auto r = persist_pending_task(dir, task);
    ASSERT_TRUE(r) << r.error().message;
  }

  const fs::path file = dir / "st-1.json";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A rewrite replaces the file whole and leaves no temporary behind.
  task.file_size = 10;
  {
    auto r = persist_pending_task(dir, task);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  auto text = platform::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("null"), std::string::npos);  // an absent time is left out, not null
  auto back = read_pending_task(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, task);
}

TEST(PendingStoreTest, PersistReportsAnUnusableDirectory) {
  testkit::TempDir config;
  std::ofstream(config / "pending-share-link-uploads") << "a file, not a folder";
  auto stored = persist_pending_task(pending_share_link_dir(config.path()), plain_task());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message.starts_with("Failed to create share-link pending dir: "))
      << stored.error().message;
}

TEST(PendingStoreTest, ReadRefusesTornAndIncompleteFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"stagingId":"s","shareId":"h","path":"p","isFolder":false,"chunkSize":1)",
       "EOF while parsing"},
      {R"({"stagingId":"s","shareId":"h","path":"p","isFolder":false,"chunkSize":1})",
       "missing field `fileSize`"},
      {R"({"stagingId":"s","shareId":"h","path":"p","isFolder":false,"chunkSize":1,"fileSize":2} x)",
       "trailing characters"},
  };
  for (const auto& [text, want] : cases) {
    auto got = read_pending_task(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message.find(want), std::string::npos) << got.error().message;
  }
  auto extra = read_pending_task(
      R"({"stagingId":"s","shareId":"h","path":"p","isFolder":false,"chunkSize":1,"fileSize":2,"later":[1]})");
  EXPECT_TRUE(extra);
}

TEST(PendingStoreTest, RemovingAMissingFileIsNoFailure) {
  testkit::TempDir config;
  const fs::path dir = pending_share_link_dir(config.path());
  ASSERT_TRUE(persist_pending_task(dir, plain_task()));
  EXPECT_TRUE(remove_pending_task_file(dir, "st-1").removed);
  const RemoveOutcome again = remove_pending_task_file(dir, "st-1");
  EXPECT_FALSE(again.removed);
  EXPECT_FALSE(again.error);
}

}  // namespace
}  // namespace tarnbeck::sharelink
