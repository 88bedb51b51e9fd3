// The default share against the cloud stand-in, with "config.toml" and the folder in a
// temporary directory: creation, a restart, a move from another folder, the cloud's refusals,
// and a folder that cannot be made.
#include "apps/endpoint/agent/daemon/default_share.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/cloud/endpoint_ops.h"
#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "platform/machine_facts.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;
using cloud::testing::run_sync;
using Json = nlohmann::json;

boost::asio::awaitable<void> record_share(std::vector<std::string>* out, std::string id,
                                          std::string name, std::string path) {
  out->push_back(id + "|" + name + "|" + path);
  co_return;
}

config::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

class DefaultShareTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config_path_ = dir_.path() / "config.toml";
    folder_ = dir_.path() / "home" / "Public" / "TarnBeck";
    auto cfg = config::default_endpoint_config();
    ASSERT_TRUE(config::save_config(config_path_, cfg));
  }
  cloud::ApiClient client() {
    return cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }
  DefaultShareContext context() {
    DefaultShareContext ctx{folder_, config_path_, "ep-1", client(), nullptr, pool_, no_env()};
    ctx.register_share = [this](std::string id, std::string name, std::string path,
                                std::optional<platform::AccountAccess>) {
      return record_share(&registered_, std::move(id), std::move(name), std::move(path));
    };
    return ctx;
  }
  std::vector<Json> share_requests() {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r["path"].get<std::string>().starts_with("/api/shares")) out.push_back(r);
    }
    return out;
  }
  std::vector<config::AuthorizedShare> saved() {
    auto cfg = config::load_config(config_path_);
    EXPECT_TRUE(cfg);
    return cfg ? cfg->authorized_shares : std::vector<config::AuthorizedShare>{};
  }

  testkit::TempDir dir_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(1, 8);
  fs::path config_path_;
  fs::path folder_;
  std::vector<std::string> registered_;
};

TEST_F(DefaultShareTest, FirstStartCreatesThenARestartOnlyMarksItDefault) {
  auto shares = run_sync(ensure_default_share(context(), {}));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, "TarnBeck");
  EXPECT_EQ(shares[0].local_path, folder_.string());
  ASSERT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(fs::symlink_status(folder_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(*platform::owner_of(folder_), platform::effective_uid());
  auto calls = share_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "POST");
  const Json body = Json::parse(calls[0]["body"].get<std::string>());
  EXPECT_EQ(body, (Json{{"endpointId", "ep-1"},
                        {"isDefault", true},
                        {"localPath", folder_.string()},
                        {"name", "TarnBeck"}}));
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0], shares[0].id + "|TarnBeck|" + folder_.string());
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0], shares[0]);

  // The restart: the entry (any letter case of the name) is there with the same path.
  ASSERT_TRUE(cloud().reset());
  registered_.clear();
  shares[0].name = "tarnBECK";
  auto again = run_sync(ensure_default_share(context(), shares));
  EXPECT_EQ(again, shares);
  calls = share_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "PATCH");
  EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>()), (Json{{"isDefault", true}}));
  EXPECT_TRUE(registered_.empty());
}

TEST_F(DefaultShareTest, AnEntryAtAnotherFolderIsMovedEverywhere) {
  auto c = client();
  auto made = run_sync(cloud::create_share(c, "ep-1", "TarnBeck", "/old/TarnBeck", std::nullopt,
                                           std::nullopt, true));
  ASSERT_TRUE(made && made->payload());
  const std::string id = made->payload()->id;
  config::AuthorizedShare old{id, "TarnBeck", "/old/TarnBeck", config::utc_now(), std::nullopt};
  config::AuthorizedShare other{"s-2", "Docs", "/docs", config::utc_now(), std::nullopt};
  auto cfg = config::default_endpoint_config();
  cfg.authorized_shares = {old, other, old};
  ASSERT_TRUE(config::save_config(config_path_, cfg));
  testkit::LogCapture log;
  auto shares = run_sync(ensure_default_share(context(), {old, other}));
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].local_path, folder_.string());
  EXPECT_TRUE(shares[0].last_synced_at);
  EXPECT_EQ(shares[1], other);
  for (const auto& s : saved()) {
    EXPECT_EQ(s.local_path, s.id == id ? folder_.string() : "/docs") << s.id;
  }
  EXPECT_EQ(registered_, std::vector<std::string>{id + "|TarnBeck|" + folder_.string()});
  EXPECT_EQ(log.matching("[DefaultShare] Migrating default share path from /old/TarnBeck to " +
                         folder_.string())
                .size(),
            1u);
  auto calls = share_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[1]["body"].get<std::string>()),
            (Json{{"isDefault", true}, {"localPath", folder_.string()}}));
}

// The cloud's refusals: a refused move falls back to the flag alone and changes nothing here;
// a refused creation is told apart by its text; an entry without an id is no default share.
TEST_F(DefaultShareTest, RefusalsChangeNothingLocally) {
  config::AuthorizedShare old{"s-9", "TarnBeck", "/old", config::utc_now(), std::nullopt};
  ASSERT_TRUE(cloud().script(
      "PATCH", "/api/shares/s-9",
      Json::array({Json{{"status", 200}, {"json", {{"success", false}, {"error", "locked"}}}}})));
  testkit::LogCapture log;
  auto kept = run_sync(ensure_default_share(context(), {old}));
  EXPECT_EQ(kept, std::vector<config::AuthorizedShare>{old});
  EXPECT_EQ(log.matching("[DefaultShare] Failed to migrate default share path: locked").size(), 1u);
  auto calls = share_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[1]["body"].get<std::string>()), (Json{{"isDefault", true}}));
  EXPECT_TRUE(registered_.empty());

  struct Case {
    std::string error;
    std::string line;
  };
  for (const Case& c :
       {Case{"Share already exists for this endpoint",
             "[DefaultShare] Default share already exists in cloud, skipping"},
        Case{"Share Already Exists", "[DefaultShare] Failed to create: Share Already Exists"}}) {
    ASSERT_TRUE(cloud().reset());
    ASSERT_TRUE(cloud().script(
        "POST", "/api/shares",
        Json::array({Json{{"status", 409}, {"json", {{"success", false}, {"error", c.error}}}}})));
    testkit::LogCapture refused_log;
    config::AuthorizedShare unnamed{"", "tarnbeck", folder_.string(), config::utc_now(), {}};
    auto out = run_sync(ensure_default_share(context(), {unnamed}));
    EXPECT_EQ(out.size(), 1u) << c.error;
    EXPECT_EQ(refused_log.matching(c.line).size(), 1u) << c.error;
    EXPECT_TRUE(saved().empty());
  }
}

TEST_F(DefaultShareTest, AFolderThatCannotBeMadeEndsTheRunBeforeTheCloud) {
  fs::create_directories(dir_.path() / "home");
  std::ofstream(dir_.path() / "home" / "Public") << "a file where the folder's parent goes";
  testkit::LogCapture log;
  auto shares = run_sync(ensure_default_share(context(), {}));
  EXPECT_TRUE(shares.empty());
  EXPECT_EQ(log.matching("[DefaultShare] Failed to create " + folder_.string()).size(), 1u);
  EXPECT_TRUE(share_requests().empty());

  // A link in the folder's place is neither followed nor narrowed.
  fs::remove(dir_.path() / "home" / "Public");
  fs::create_directories(dir_.path() / "target");
  fs::create_directories(dir_.path() / "home" / "Public");
  fs::create_directory_symlink(dir_.path() / "target", folder_);
  auto linked = run_sync(ensure_default_share(context(), {}));
  EXPECT_TRUE(linked.empty());
  EXPECT_TRUE(share_requests().empty());
}

TEST(DefaultShareOwnerTest, OperatorThenSudoUserThenSelf) {
  auto env = [](std::optional<std::string> sudo) -> config::EnvLookup {
    return [sudo](std::string_view name) {
      return name == "SUDO_UID" ? sudo : std::optional<std::string>();
    };
  };
  EXPECT_EQ(default_share_owner(std::string("1234"), env("77")), 1234u);
  EXPECT_EQ(default_share_owner(std::nullopt, env("77")), 77u);
  EXPECT_EQ(default_share_owner(std::string("S-1-5-21"), env("x")), platform::effective_uid());
  EXPECT_EQ(default_share_owner(std::nullopt, env(std::nullopt)), platform::effective_uid());
}

}  // namespace
}  // namespace tarnbeck::agent
