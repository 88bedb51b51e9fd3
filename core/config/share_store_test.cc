#include "core/config/share_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/config/config_error.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

class ShareStoreTest : public ::testing::Test {
 protected:
  std::string contents() { return *platform::read_file(path_); }
  void write(std::string_view text) {
    ASSERT_TRUE(platform::ensure_directory(path_.parent_path()));
    ASSERT_TRUE(platform::write_file_atomically(path_, text));
  }
  testkit::TempDir dir_;
  fs::path path_ = dir_ / "d" / "shares.toml";
};

TEST_F(ShareStoreTest, MissingFileIsDefaultAndFirstAuthorizationCreatesIt) {
  auto r = read_share_store(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Config file not found: " + path_.string());
  EXPECT_EQ(*find_authorized_share(path_, ""), std::nullopt);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(is_share_authorized(path_, ""));
  auto s = authorize_local_share(path_, "Docs", "/home/u/Docs");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->id, "");
  std::string text = contents();
  EXPECT_EQ(text.rfind(kShareStoreHeader, 0), 0u);
  // A temporary file a crashed save left is replaced by the next save, not kept beside it.
  ASSERT_TRUE(platform::write_file_atomically(dir_ / "d" / "shares.toml.tmp", "version = 1\n"));
  ASSERT_TRUE(save_local_share_store(path_, *read_share_store(path_)));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir_ / "d")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"shares.toml", "shares.toml.lock"}));
  auto store = read_share_store(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version, 1u);
  ASSERT_EQ(store->shares.size(), 1u);
  EXPECT_EQ(store->shares[0], *s);
  // Only the header: the default store.
  write(kShareStoreHeader);
  EXPECT_EQ(*read_share_store(path_), LocalShareStore{});
  EXPECT_EQ(*parse_share_store(render_share_store(LocalShareStore{})), LocalShareStore{});
}

TEST_F(ShareStoreTest, ReadingRules) {
  write(
      "version = 7\nsync = [true]\nextra = 1\n[[shares]]\nname = \"n\"\nlocal_path = \"/x\"\n"
      "authorized_at = \"2024-05-01T12:00:00+02:00\"\n");
  auto s = read_share_store(path_);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->version, 7u);
  EXPECT_TRUE(s->sync.auto_authorize);
  EXPECT_EQ(s->shares[0].id, "");
  std::string text = render_share_store(*s);
  EXPECT_NE(text.find("version = 7\n"), std::string::npos);
  EXPECT_NE(text.find("id = \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("authorized_at = \"2024-05-01T10:00:00Z\"\n"), std::string::npos);
  EXPECT_EQ(text.find("last_synced_at"), std::string::npos);
  for (std::string bad :
       {"version = -1\n", "[[shares]]\nname = \"n\"\nlocal_path = \"/x\"\n", "sync = \"x\"\n"}) {
    write(bad);
    auto r = read_share_store(path_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(config_error_kind(r.error()), ConfigErrorKind::kTomlParse) << bad;
  }
}

TEST_F(ShareStoreTest, ChangingOperations) {
  ASSERT_TRUE(authorize_local_share(path_, "A", "/a"));
  ASSERT_TRUE(authorize_local_share(path_, "A", "/a"));
  ASSERT_TRUE(authorize_cloud_share(path_, "c1", "C", "/c"));
  ASSERT_TRUE(authorize_cloud_share(path_, "c1", "C2", "/c2"));
  auto s = *read_share_store(path_);
  ASSERT_EQ(s.shares.size(), 3u);
  EXPECT_EQ(s.shares[2].name, "C2");
  EXPECT_TRUE(s.shares[2].last_synced_at);
  EXPECT_TRUE(is_share_authorized(path_, "c1"));

  std::string before = contents();
  EXPECT_FALSE(*revoke_authorized_share(path_, "nope"));
  EXPECT_EQ(contents(), before);

  // Two entries for /a fold into one, moved to the end, keeping the first's name and time.
  EXPECT_TRUE(*record_share_cloud_id(path_, "/a", "a1"));
  s = *read_share_store(path_);
  ASSERT_EQ(s.shares.size(), 2u);
  EXPECT_EQ(s.shares[1].id, "a1");
  EXPECT_EQ(s.shares[1].local_path, "/a");
  EXPECT_FALSE(*record_share_cloud_id(path_, "/none", "x"));

  EXPECT_TRUE(*revoke_authorized_share(path_, "c1"));
  EXPECT_EQ(read_share_store(path_)->shares.size(), 1u);

  write("not toml [");
  EXPECT_FALSE(authorize_local_share(path_, "x", "/x"));
  EXPECT_FALSE(is_share_authorized(path_, ""));
  EXPECT_EQ(contents(), "not toml [");
}

TEST_F(ShareStoreTest, ConcurrentAuthorizationsAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_TRUE(authorize_cloud_share(path_, "id" + std::to_string(i), "n", "/p"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_share_store(path_)->shares.size(), 20u);
}

}  // namespace
}  // namespace tarnbeck::config
