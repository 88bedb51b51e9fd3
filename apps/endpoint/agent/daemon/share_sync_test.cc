// Share reconciliation with the cloud: the pure list rebuild, de-duplication, and whole runs
// against the cloud stand-in with "config.toml" and "shares.toml" in a temporary folder.
#include "apps/endpoint/agent/daemon/share_sync.h"

#include <gtest/gtest.h>

#include "core/cloud/endpoint_ops.h"
#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "platform/machine_facts.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

using cloud::testing::run_sync;
using Json = nlohmann::json;

// Only id, name and path are set; the other fields keep their defaults. An empty id stands for a
// share the cloud has not given an id yet.
config::AuthorizedShare local(std::string id, std::string name, std::string path) {
  config::AuthorizedShare s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.local_path = std::move(path);
  return s;
}

// The endpoint is fixed to "ep-1". reconcile_shares takes no endpoint id, so the list handed to it
// has to hold the shares of one endpoint already.
cloud::Share remote(std::string id, std::string name, std::string path) {
  cloud::Share s;
  s.id = std::move(id);
  s.endpoint_id = "ep-1";
  s.name = std::move(name);
  s.local_path = std::move(path);
  return s;
}

TEST(ReconcileSharesTest, MatchesRemovesAndCreates) {
  std::vector<config::AuthorizedShare> list = {
      local("s1", "Docs", "/d"),    // matched by id
      local("gone", "Old", "/o"),   // the cloud no longer lists it
      local("", "Pics", "/p"),      // matched by name and path: takes the id
      local("", "New", "/n"),       // to create
      local("s1", "Docs2", "/d2"),  // same id again: the first took it
  };
  // Trace: "s1" matches by id, "gone" is dropped, "Pics" takes "s2", "New" is kept for creation,
  // and the second "s1" is dropped because its cloud share is already taken. That gives matched 2
  // and removed 2, with "s3" left over as cloud only.
  auto out = reconcile_shares(list, {remote("s1", "Docs", "/d"), remote("s2", "Pics", "/p"),
                                     remote("s3", "CloudOnly", "/c")});
  EXPECT_EQ(out.matched, 2u);
  EXPECT_EQ(out.removed, 2u);
  EXPECT_EQ(out.cloud_only, 1u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, "s2");
  EXPECT_TRUE(list[1].last_synced_at);
  // Positions count in the rebuilt list: "New" stood at 3 in the input and stands at 2 once "gone"
  // is out. Whoever creates the shares writes the new ids back through these positions, so the
  // list must not be reordered in between.
  EXPECT_EQ(out.to_create, std::vector<std::size_t>{2});
  EXPECT_EQ(list[2].name, "New");
}

TEST(ReconcileSharesTest, DedupeKeepsSharesWithIdFirst) {
  std::vector<config::AuthorizedShare> list = {local("", "A", "/a"), local("x", "A", "/a"),
                                               local("", "B", "/b")};
  // The entry with id "x" wins although it comes second in the input. Keeping the first by
  // position would throw the cloud's id away.
  EXPECT_TRUE(dedupe_shares(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "x");
  EXPECT_EQ(list[1].name, "B");
  std::vector<config::AuthorizedShare> distinct = {local("", "B", "/b"), local("y", "A", "/a")};
  // Here the share with an id comes last and nothing is a duplicate. Had the ids-first order been
  // applied anyway, "A" would now stand at the front.
  EXPECT_FALSE(dedupe_shares(distinct));
  EXPECT_EQ(distinct[0].name, "B");  // order kept when nothing was dropped
}

// A coroutine of its own, with the strings taken by value: an asio awaitable does not run until it
// is awaited, so its frame has to own them. |out| is a plain pointer and must outlive the run.
boost::asio::awaitable<void> record_share(std::vector<std::string>* out, std::string id,
                                          std::string name, std::string path) {
  out->push_back(id + "|" + name + "|" + path);
  co_return;
}

class ShareSyncTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // The agent's own folder beside the share folders: a share may not lie inside it.
    std::filesystem::create_directories(dir_.path() / "agent");
    // Only the paths are set here; neither file is written. A test that calls no write_config
    // therefore starts with no "config.toml", and the shares come from "shares.toml".
    config_path_ = dir_.path() / "agent" / "config.toml";
    shares_path_ = dir_.path() / "agent" / "shares.toml";
  }
  cloud::ApiClient client() {
    return cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }
  // Creates a cloud share for |endpoint| and returns its id.
  std::string cloud_share(std::string endpoint, std::string name, std::string path) {
    auto c = client();
    auto made =
        run_sync(cloud::create_share(c, endpoint, name, path, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(made && made->payload());
    return made->payload()->id;
  }
  // Replaces the whole file, starting from the default config, so a second call in the same test
  // also wipes ids that an earlier sync saved.
  void write_config(std::vector<config::AuthorizedShare> shares) {
    auto cfg = config::default_endpoint_config();
    cfg.authorized_shares = std::move(shares);
    ASSERT_TRUE(config::save_config(config_path_, cfg));
  }

  testkit::TempDir dir_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(1, 8);
  std::filesystem::path config_path_;
  std::filesystem::path shares_path_;
};

TEST_F(ShareSyncTest, NoSharesAnywhereWritesAnEmptyStore) {
  // Neither file exists. A missing "shares.toml" counts as an empty list, not as an error, and the
  // sync still saves a store at the end.
  auto report = run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->errors.empty());
  auto store = config::read_share_store(shares_path_);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(store->version, 1u);
  EXPECT_TRUE(store->shares.empty());
  // The cloud is asked for its list even when there is nothing local to compare.
  EXPECT_EQ(requests().at(0)["path"], "/api/shares");
}

TEST_F(ShareSyncTest, ConfigSharesAreReconciledAndRegistered) {
  // The folders must really exist, since a share without its folder is left out of registration.
  const std::string docs = (dir_.path() / "docs").string();
  std::filesystem::create_directories(docs);
  const std::string keep = cloud_share("ep-1", "Docs", docs);
  const std::string foreign = cloud_share("ep-other", "Theirs", "/t");
  const std::string fresh = (dir_.path() / "fresh").string();
  std::filesystem::create_directories(fresh);
  write_config({local(keep, "Docs", docs),
                local(foreign, "Theirs", "/t"),  // another endpoint's id: deleted here
                local("", "New", fresh)});
  std::vector<std::string> registered;
  // The lambda is no coroutine itself; it only passes the arguments on to record_share and returns
  // its awaitable.
  RegisterShareFn record = [&registered](std::string id, std::string name, std::string path,
                                         std::optional<platform::AccountAccess>) {
    return record_share(&registered, std::move(id), std::move(name), std::move(path));
  };
  auto shares = run_sync(
      sync_and_register_shares("ep-1", config_path_, std::nullopt, client(), record, pool_));
  ASSERT_TRUE(shares) << shares.error().to_string();
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].id, keep);
  EXPECT_FALSE((*shares)[1].id.empty());
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1], (*shares)[1].id + "|New|" + fresh);
  auto cfg = config::load_config(config_path_);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->authorized_shares.size(), 2u);
  // The new id has to reach the file too; the next start can then match the share by id.
  EXPECT_EQ(cfg->authorized_shares[1].id, (*shares)[1].id);
}

// The folder of a share on a disk that is not mounted: its mount point is gone.
TEST_F(ShareSyncTest, ShareWithoutFolderIsSkippedKeptAndTakenUpOnceTheFolderIsBack) {
  const std::string docs = (dir_.path() / "docs").string();
  std::filesystem::create_directories(docs);
  // Only the parent of the mount point is made, so "usb" itself is missing.
  std::filesystem::create_directories(dir_.path() / "media");
  const std::string mount_point = (dir_.path() / "media" / "usb").string();
  // "Disk" is created in the cloud before "Docs" but comes second in the config; the checks below
  // rely on the local order being kept.
  const std::string on_disk = cloud_share("ep-1", "Disk", mount_point);
  write_config({local(cloud_share("ep-1", "Docs", docs), "Docs", docs),
                local(on_disk, "Disk", mount_point),
                local("", "Later", (dir_.path() / "later" / "deep").string())});
  std::vector<std::string> registered;
  RegisterShareFn record = [&registered](std::string id, std::string name, std::string path,
                                         std::optional<platform::AccountAccess>) {
    return record_share(&registered, std::move(id), std::move(name), std::move(path));
  };
  // Has to be in place before the run whose messages are counted.
  testkit::LogCapture log;
  auto shares = run_sync(
      sync_and_register_shares("ep-1", config_path_, std::nullopt, client(), record, pool_));
  ASSERT_TRUE(shares) << shares.error().to_string();
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].name, "Docs");
  ASSERT_EQ(registered.size(), 1u);
  // Nothing is made in place of the missing folders, not even their parents.
  EXPECT_FALSE(std::filesystem::exists(mount_point));
  // Two levels are missing for "Later", so this also catches a parent folder being made.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "later"));
  EXPECT_EQ(log.matching("[Shares] Skipping share 'Disk': folder " + mount_point).size(), 1u);
  EXPECT_EQ(log.matching("[Shares] Skipping share 'Later'").size(), 1u);
  EXPECT_TRUE(log.matching("Recreated missing directory").empty());
  // Their configuration stays, the new one with the id the cloud gave it.
  auto cfg = config::load_config(config_path_);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->authorized_shares.size(), 3u);
  EXPECT_EQ(cfg->authorized_shares[1].id, on_disk);
  EXPECT_EQ(cfg->authorized_shares[1].local_path, mount_point);
  // A missing folder stops a share from being served, not from being created in the cloud.
  EXPECT_FALSE(cfg->authorized_shares[2].id.empty());

  // The disk is back: the next reconciliation serves the share again.
  std::filesystem::create_directories(mount_point);
  // Without this, index 1 below would not be the second entry of the new run.
  registered.clear();
  shares = run_sync(
      sync_and_register_shares("ep-1", config_path_, std::nullopt, client(), record, pool_));
  ASSERT_TRUE(shares) << shares.error().to_string();
  // "Docs" and "Disk"; "Later" still has no folder.
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ(registered.at(1), on_disk + "|Disk|" + mount_point);
}

TEST_F(ShareSyncTest, FailuresKeepLocalShares) {
  write_config({local("s-known", "Docs", "/d")});
  // The cloud refusing the list is no empty list: nothing may be revoked.
  ASSERT_TRUE(cloud().script(
      "GET", "/api/shares",
      Json::array({Json{{"status", 200}, {"json", {{"success", false}, {"error", "busy"}}}}})));
  auto refused = run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("busy"), std::string::npos);
  ASSERT_TRUE(
      cloud().script("GET", "/api/shares", Json::array({Json{{"status", 500}, {"body", "x"}}})));
  // The body "x" is not JSON, so the error tells of the parse failure, not of status 500.
  auto failed = run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_));
  ASSERT_FALSE(failed);
  // The client's own error, as it describes it.
  EXPECT_EQ(failed.error().message, "Network error: expected value at line 1 column 1");
  EXPECT_EQ(config::load_config(config_path_)->authorized_shares.size(), 1u);

  // A failed creation is collected; the share stays without id and is not registered. A
  // refusal carries the cloud's reason; an answer without a share says so.
  const std::pair<Json, std::string> creations[] = {
      {Json{{"status", 500}, {"json", {{"success", false}, {"error", "nope"}}}},
       "Failed to create 'New': nope"},
      {Json{{"status", 200}, {"json", {{"success", true}}}}, "No data in response for 'New'"},
  };
  // The config is rewritten on each pass so that the share starts without an id and is up for
  // creation again.
  for (const auto& [answer, error] : creations) {
    write_config({local("", "New", "/n")});
    ASSERT_TRUE(cloud().script("POST", "/api/shares", Json::array({answer})));
    auto report = run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_));
    // A failed creation does not fail the sync; it only shows in the report's errors.
    ASSERT_TRUE(report);
    ASSERT_EQ(report->errors.size(), 1u);
    EXPECT_EQ(report->errors[0], error);
    EXPECT_TRUE(config::load_config(config_path_)->authorized_shares.at(0).id.empty());
  }
  // An honest answer gives the share its id.
  write_config({local("", "New", "/n")});
  auto made = run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->errors.empty());
  EXPECT_FALSE(config::load_config(config_path_)->authorized_shares.at(0).id.empty());
}

TEST_F(ShareSyncTest, UnreadableShareStoreFails) {
  { std::ofstream(shares_path_) << "this is [not toml"; }
  // The braces above close the stream, so the broken text is on disk before it is read. There is
  // no "config.toml", which makes "shares.toml" the source.
  EXPECT_FALSE(run_sync(sync_cloud_shares("ep-1", config_path_, shares_path_, client(), pool_)));
  // This loader has no way to report an error: the broken file looks like an empty list. The sync
  // has to tell the two apart itself, or it would save an empty store over the file.
  EXPECT_TRUE(load_local_shares(config_path_, shares_path_).empty());
}

TEST(CheckShareFolderTest, NeverCreatesAndTellsMissingFromUnreachable) {
  testkit::TempDir dir;
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::optional<Errc> error;
  };
  // A regular file passes, so the check asks whether something is there, not whether it is a
  // directory. A path leading through a file counts as not found. The NUL case gives its length
  // explicitly, because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"", std::nullopt},
      {dir.path().string(), std::nullopt},
      {file.string(), std::nullopt},
      {(dir.path() / "a" / "b").string(), Errc::kNotFound},
      {(file / "below").string(), Errc::kNotFound},
      // The system would read the path only up to the NUL, which names the folder.
      {dir.path().string() + std::string("\0x", 2), Errc::kNotFound},
  };
  for (const auto& c : cases) {
    Result<void> checked = check_share_folder(c.path);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().code, *c.error) << c.path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  // Root is not held back by permission bits, so the case below would not fail for it.
  if (platform::effective_uid() != 0) {
    const auto closed = dir.path() / "closed";
    std::filesystem::create_directories(closed / "inside");
    // Write permission alone does not allow looking anything up in the folder, so the check of
    // "inside" is denied although the folder exists.
    std::filesystem::permissions(closed, std::filesystem::perms::owner_write);
    Result<void> checked = check_share_folder((closed / "inside").string());
    // Restored before the ASSERT, which would leave the test on failure with a folder that cannot
    // be entered for cleaning up.
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
    ASSERT_FALSE(checked);
    // Denied access must not be reported as kNotFound: the folder may well be there.
    EXPECT_EQ(checked.error().code, Errc::kIo);
  }
}

}  // namespace
}  // namespace tarnbeck::agent
