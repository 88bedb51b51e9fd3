// The shares reconciliation run against the cloud stand-in, over a NAS rooted in a test folder
// with real share folders: what it creates, saves and registers, its refusals before anything
// changes, and what a failed run leaves behind.
#include "core/tasks/share_reconciliation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "core/config/share_store.h"
#include "core/tasks/test_support.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using cloud::testing::run_sync;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ids_of(const std::vector<p2p::LocalShare>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.id + "=" + s.path);
  std::sort(out.begin(), out.end());
  return out;
}

class ShareReconciliationTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    auto endpoint = cloud().register_endpoint("nas");
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    write_file(machine() / "proc" / "syno_platform", "");
    for (const char* name : {"photos", "music", "video"}) {
      fs::create_directories(volume() / name);
    }
    write_file(config_path(), "[shares]\nauto_authorize = true\n");
    cloud::ApiClient client =
        with_token(cloud::new_api_client(cloud().base_url()), endpoint->token);
    client.set_delay_scale_for_testing(0.001);
    ctx_.emplace(std::move(client));
    ctx_->endpoint_id = endpoint->id;
    ctx_->config_path = config_path();
    ctx_->machine_root = machine();
    ctx_->handler_shares = std::make_shared<HandlerShares>(
        std::make_shared<UnavailableShareLinkIntake>(std::make_shared<testing::RecordingSender>()));
    ctx_->node_shares = std::make_shared<p2p::ShareTable>();
    ctx_->pool = std::make_shared<BlockingPool>(1, 16);
    ctx_->current_shares = std::make_shared<CurrentShares>();
    ctx_->share_mutation_lock = std::make_shared<RwLock>();
  }

  fs::path machine() const { return dir_ / "machine"; }
  fs::path volume() const { return machine() / "volume1"; }
  fs::path config_path() const { return dir_ / "agent" / "config.toml"; }
  std::string folder(const std::string& name) const { return fs::canonical(volume() / name); }

  ShareReconcileResult reconcile(std::vector<ShareReconcileEntry> entries) {
    return run_sync(reconcile_endpoint_shares(std::move(entries), *ctx_));
  }

  // Requests before this point are no longer listed by share_requests().
  void mark() { marked_ = requests().size(); }

  // "METHOD path" of each request to the share routes since the reset or the last mark().
  std::vector<std::string> share_requests() {
    std::vector<std::string> out;
    std::vector<json> all = requests();
    for (std::size_t i = marked_; i < all.size(); ++i) {
      const json& r = all[i];
      std::string path = r["path"];
      if (path.rfind("/api/shares", 0) == 0)
        out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  // True when every share request since the mark only listed this endpoint's shares: nothing
  // was created or deleted.
  bool only_listed() {
    for (const std::string& r : share_requests()) {
      if (r != "GET /api/shares/endpoint/" + ctx_->endpoint_id) return false;
    }
    return true;
  }

  std::vector<cloud::Share> cloud_shares() {
    auto listed = run_sync(cloud::list_endpoint_shares(ctx_->client, ctx_->endpoint_id));
    EXPECT_TRUE(listed && listed->data);
    return listed && listed->data ? *listed->data : std::vector<cloud::Share>{};
  }

  testkit::TempDir dir_;
  std::optional<ShareReconcileContext> ctx_;
  std::size_t marked_ = 0;
};

TEST_F(ShareReconciliationTest, NewFoldersBecomeSharesEverywhere) {
  ShareReconcileResult result =
      reconcile({{std::nullopt, " Photos ", (volume() / "photos").string()},
                 {"   ", "Music", (volume() / "." / "music").string()}});
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.shares.size(), 2u);
  EXPECT_EQ(result.shares[0].name, "Photos");
  EXPECT_EQ(result.shares[0].local_path, folder("photos"));
  EXPECT_EQ(result.shares[1].local_path, folder("music"));
  const std::string a = result.shares[0].id, b = result.shares[1].id;
  EXPECT_EQ(share_requests(),
            (std::vector<std::string>{"GET /api/shares/endpoint/" + ctx_->endpoint_id,
                                      "POST /api/shares", "POST /api/shares"}));
  auto cfg = config::load_config(config_path());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->authorized_shares.size(), 2u);
  EXPECT_EQ(cfg->authorized_shares[0].id, a);
  EXPECT_EQ(cfg->authorized_shares[1].local_path, folder("music"));
  ASSERT_TRUE(cfg->shares && cfg->shares->auto_authorize);
  const std::vector<std::string> want = {a + "=" + folder("photos"), b + "=" + folder("music")};
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(ids_of(run_sync(ctx_->handler_shares->registered_shares())), sorted_want);
  EXPECT_EQ(ids_of(run_sync(ctx_->node_shares->snapshot())), sorted_want);
  EXPECT_EQ(ctx_->current_shares->shares, result.shares);

  // The same request again finds both in the cloud by folder; a share left out is deleted and
  // removed from handler and node.
  mark();
  ShareReconcileResult again = reconcile({{std::nullopt, "Photos", folder("photos")}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.shares.at(0).id, a);
  EXPECT_EQ(share_requests(),
            (std::vector<std::string>{"GET /api/shares/endpoint/" + ctx_->endpoint_id,
                                      "DELETE /api/shares/" + b}));
  EXPECT_EQ(ids_of(run_sync(ctx_->node_shares->snapshot())),
            (std::vector<std::string>{a + "=" + folder("photos")}));
  EXPECT_EQ(run_sync(ctx_->handler_shares->registered_share_ids()), (std::vector<std::string>{a}));
}

TEST_F(ShareReconciliationTest, RefusedBeforeAnythingChanges) {
  fs::create_directory_symlink(volume() / "photos", volume() / "alias");
  fs::create_directories(dir_ / "elsewhere");
  write_file(volume() / "file.txt", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", volume() / "escape");
  struct Case {
    std::vector<ShareReconcileEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{std::nullopt, "P", folder("photos")}, {std::nullopt, "A", (volume() / "alias").string()}},
       "Duplicate share path: " + folder("photos")},
      {{{std::nullopt, "E", (dir_ / "elsewhere").string()}},
       "Share path " + fs::canonical(dir_ / "elsewhere").string() + " is not inside a NAS volume"},
      {{{std::nullopt, "L", (volume() / "escape").string()}},
       "Share path " + fs::canonical(dir_ / "elsewhere").string() + " is not inside a NAS volume"},
      {{{std::nullopt, "V", volume().string()}},
       "Share path " + fs::canonical(volume()).string() + " is not inside a NAS volume"},
      {{{std::nullopt, "Root", "/"}}, "Share path / is not inside a NAS volume"},
      {{{std::nullopt, "N", (volume() / "missing").string()}},
       "Path does not exist: " + (volume() / "missing").string()},
      {{{std::nullopt, "F", (volume() / "file.txt").string()}}, "Path must be a directory"},
      {{{std::nullopt, " \t", folder("photos")}}, "Share name cannot be empty"},
  };
  const std::string before = read_file(config_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ShareReconcileResult result = reconcile(c.entries);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
  }
  EXPECT_TRUE(only_listed());
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(ShareReconciliationTest, AFolderHoldingTheConfigurationIsRefused) {
  ctx_->config_path = volume() / "home" / "agent" / "config.toml";
  write_file(ctx_->config_path, "[shares]\nauto_authorize = true\n");
  const std::pair<std::string, std::string> refused[] = {
      {(volume() / "home").string(), " contains the agent's configuration directory"},
      {(volume() / "home/agent").string(), " is one of the agent's own folders"},
  };
  for (const auto& [named, why] : refused) {
    ShareReconcileResult result = reconcile({{std::nullopt, "Home", named}});
    EXPECT_EQ(result.error, "Share path " + fs::canonical(named).string() + why);
  }
  EXPECT_TRUE(only_listed());
  // A sibling of the configuration's folder is fine.
  fs::create_directories(volume() / "home" / "docs");
  EXPECT_TRUE(reconcile({{std::nullopt, "Docs", (volume() / "home/docs").string()}}).ok);
}

// A machine-mode agent takes from the cloud no share the agent itself would refuse to serve:
// another account's home on the volume, or a folder holding one.
TEST_F(ShareReconciliationTest, AMachineModeAgentRefusesAnotherAccountsHome) {
  const fs::path home = volume() / "homes" / "bob";
  fs::create_directories(home / "docs");
  write_file(machine() / "etc" / "passwd",
             "bob:x:1001:1001::" + fs::canonical(home).string() + ":/bin/sh\n");
  struct MachineMode {
    explicit MachineMode(const fs::path& root) {
      ::setenv("TARNBECK_MACHINE_MODE", "1", 1);
      ::setenv("TARNBECK_MACHINE_ROOT", root.c_str(), 1);
    }
    ~MachineMode() {
      ::unsetenv("TARNBECK_MACHINE_MODE");
      ::unsetenv("TARNBECK_MACHINE_ROOT");
    }
  } machine_mode(machine());
  const std::pair<fs::path, std::string> refused[] = {
      {home / "docs", " is another user's home folder"},
      {volume() / "homes", " contains another user's home folder"},
  };
  for (const auto& [named, why] : refused) {
    ShareReconcileResult result = reconcile({{std::nullopt, "H", named.string()}});
    EXPECT_EQ(result.error, "Share path " + fs::canonical(named).string() + why);
  }
  EXPECT_TRUE(only_listed());
  EXPECT_TRUE(reconcile({{std::nullopt, "Photos", folder("photos")}}).ok);
}

// The cloud's list is asked for before the requested entries are looked at, so a refused list
// is the answer even when an entry is unusable too.
TEST_F(ShareReconciliationTest, ARefusedShareListComesBeforeTheEntries) {
  const std::string list = "/api/shares/endpoint/" + ctx_->endpoint_id;
  ASSERT_TRUE(cloud().script("GET", list,
                             json::array({{{"json", {{"success", false}}}},
                                          {{"json", {{"success", false}, {"error", "Busy"}}}}})));
  const std::vector<ShareReconcileEntry> blank = {{std::nullopt, " ", folder("photos")}};
  EXPECT_EQ(reconcile(blank).error, "Failed to load Cloud shares");
  EXPECT_EQ(reconcile(blank).error, "Busy");
  EXPECT_EQ(reconcile(blank).error, "Share name cannot be empty");
  EXPECT_TRUE(only_listed());
}

TEST_F(ShareReconciliationTest, AFailedCreateDeletesOnlyWhatThisRunCreated) {
  // A share of this endpoint that exists before the run and stays wanted.
  ShareReconcileResult first = reconcile({{std::nullopt, "Video", folder("video")}});
  ASSERT_TRUE(first.ok) << first.error;
  const std::string kept = first.shares.at(0).id;
  const std::string before = read_file(config_path());
  mark();
  ASSERT_TRUE(cloud().script(
      "POST", "/api/shares",
      json::array(
          {json::object(),
           json::object(),
           {{"status", 507}, {"json", {{"success", false}, {"error", "Quota exceeded"}}}}})));
  fs::create_directories(volume() / "extra");
  ShareReconcileResult result = reconcile({{kept, "Video", folder("video")},
                                           {std::nullopt, "Photos", folder("photos")},
                                           {std::nullopt, "Music", folder("music")},
                                           {std::nullopt, "Extra", folder("extra")}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Quota exceeded");
  std::vector<std::string> seen = share_requests();
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  std::vector<std::string> deleted(seen.begin() + 4, seen.end());
  std::vector<std::string> remaining;
  for (const cloud::Share& s : cloud_shares()) remaining.push_back(s.id);
  EXPECT_EQ(remaining, (std::vector<std::string>{kept}));
  for (const std::string& d : deleted) EXPECT_EQ(d.rfind("DELETE /api/shares/", 0), 0u) << d;
  EXPECT_EQ(std::find(deleted.begin(), deleted.end(), "DELETE /api/shares/" + kept), deleted.end());
  EXPECT_EQ(read_file(config_path()), before);
  EXPECT_EQ(run_sync(ctx_->handler_shares->registered_share_ids()),
            (std::vector<std::string>{kept}));
}

TEST_F(ShareReconciliationTest, TheDefaultShareStaysAndStaleSharesGo) {
  auto made = run_sync(cloud::create_share(ctx_->client, ctx_->endpoint_id, "TarnBeck",
                                           folder("video"), std::nullopt, std::nullopt, true));
  ASSERT_TRUE(made && made->data);
  auto stale = run_sync(cloud::create_share(ctx_->client, ctx_->endpoint_id, "Old", folder("music"),
                                            std::nullopt, std::nullopt, false));
  ASSERT_TRUE(stale && stale->data);
  const std::string default_id = made->data->id;
  // Without a local authorisation of the default share nothing changes.
  EXPECT_EQ(reconcile({}).error, "The default TarnBeck share is missing local authorization");
  ASSERT_TRUE(replace_authorized_shares(
      config_path(), {config::new_authorized_share(default_id, "TarnBeck", folder("video"))}));
  ShareReconcileResult result = reconcile({});
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.shares.size(), 1u);
  EXPECT_EQ(result.shares[0].id, default_id);
  std::vector<std::string> remaining;
  for (const cloud::Share& s : cloud_shares()) remaining.push_back(s.id);
  EXPECT_EQ(remaining, (std::vector<std::string>{default_id}));
}

TEST_F(ShareReconciliationTest, IdsMustBeThisEndpointsAuthorisedSharesForTheSameFolder) {
  ShareReconcileResult first = reconcile({{std::nullopt, "Photos", folder("photos")}});
  ASSERT_TRUE(first.ok) << first.error;
  const std::string id = first.shares.at(0).id;
  struct Case {
    std::vector<ShareReconcileEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"share-nope", "X", folder("music")}}, "Share share-nope does not belong to this endpoint"},
      {{{id, "X", folder("music")}},
       "Share " + id + " cannot be retargeted from " + folder("photos") + " to " + folder("music")},
      {{{id, "X", folder("photos")}, {id, "Y", folder("music")}}, "Duplicate share ID: " + id},
      // Each entry is checked whole before the next one is looked at.
      {{{"share-nope", "X", folder("music")}, {std::nullopt, " ", folder("video")}},
       "Share share-nope does not belong to this endpoint"},
      {{{id, "X", folder("music")}, {std::nullopt, "V", (volume() / "missing").string()}},
       "Share " + id + " cannot be retargeted from " + folder("photos") + " to " + folder("music")},
  };
  for (const Case& c : cases) EXPECT_EQ(reconcile(c.entries).error, c.error);
  // A known id keeps the cloud's name, whatever name the request gives.
  ShareReconcileResult renamed = reconcile({{id, "Renamed", folder("photos")}});
  ASSERT_TRUE(renamed.ok) << renamed.error;
  EXPECT_EQ(renamed.shares.at(0).name, "Photos");
}

// A job of the run that throws ends it with that step's error: before the cloud is changed
// nothing is created; a save that throws deletes the shares this run created.
TEST_F(ShareReconciliationTest, AJobThatThrowsEndsTheRunWithItsStepsError) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  struct Case {
    const char* label;
    std::string error;
  };
  const Case cases[] = {
      {"share reconcile config load",
       "Failed to load endpoint config: config load task failed: injected"},
      {"share path validation", "Share path validation task failed: injected"},
      {"share authorization save", "Failed to save endpoint share authorization: injected"},
  };
  const std::string before = read_file(config_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_blocking_job_fault_for_testing([label = std::string(c.label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    ShareReconcileResult result = reconcile({{std::nullopt, "Photos", folder("photos")}});
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(cloud_shares().empty());
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_TRUE(run_sync(ctx_->handler_shares->registered_share_ids()).empty());
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
