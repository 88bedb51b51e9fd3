// Adding a share from the local web interface, against the cloud stand-in: what a success
// leaves in the cloud, the handler, the node and "config.toml", and the undo of a failed save.
#include "core/tasks/local_share_creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/test_support.h"

namespace tarnbeck::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using cloud::testing::run_sync;

// Records the share ids each replay saw.
class ReplayRecorder final : public ShareLinkIntake {
 public:
  asio::awaitable<void> accept_share_link_task(
      signaling::ShareLinkUploadRequest, std::string,
      std::shared_ptr<const platform::AccountAccess>) override {
    co_return;
  }
  asio::awaitable<void> replay_pending_share_link_uploads(RegisteredShares shares) override {
    std::vector<std::string> ids;
    for (const auto& [id, share] : shares) ids.push_back(id);
    replays.push_back(std::move(ids));
    co_return;
  }
  std::vector<std::vector<std::string>> replays;
};

json cloud_share(const std::string& id, const std::string& name, const std::string& path) {
  return {{"id", id},          {"endpointId", "ep"}, {"userId", "u"},     {"name", name},
          {"localPath", path}, {"status", "active"}, {"createdAt", "now"}};
}

class LocalShareCreationTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    fs::create_directories(dir_ / "docs");
    fs::create_directories(dir_ / "agent" / "sessions");
    fs::create_directories(dir_ / "bin" / "slot-a");
    cloud::ApiClient client = with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    client.set_delay_scale_for_testing(0.001);
    ctx_.emplace(LocalShareContext{
        std::move(client), "ep-1", config::ConfigStore(dir_ / "agent" / "config.toml"),
        dir_ / "bin", std::make_shared<HandlerShares>(intake_), std::make_shared<p2p::ShareTable>(),
        std::make_shared<BlockingPool>(1, 16)});
  }

  Result<std::string> create(std::string path, std::string name = "Docs") {
    return run_sync(create_local_share(*ctx_, std::move(name), std::move(path), false));
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const json& r : requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  std::string folder() const { return fs::canonical(dir_ / "docs").string(); }
  std::string canonical(const std::string& rel) const {
    return fs::canonical(dir_ / rel).lexically_normal().native();
  }

  testkit::TempDir dir_;
  std::shared_ptr<ReplayRecorder> intake_ = std::make_shared<ReplayRecorder>();
  std::optional<LocalShareContext> ctx_;
};

TEST_F(LocalShareCreationTest, TheCloudsShareIsRegisteredAndAuthorised) {
  ASSERT_TRUE(save_share_authorization(ctx_->config,
                                       {"s-old", "Old", "/old", config::utc_now(), std::nullopt}));
  ASSERT_TRUE(save_share_authorization(
      ctx_->config, {"s-9", "Stale", "/stale", config::utc_now(), std::nullopt}));
  ASSERT_TRUE(cloud().script(
      "POST", "/api/shares",
      json::array(
          {{{"json",
             {{"success", true}, {"data", cloud_share("s-9", "Cloud Docs", folder())}}}}})));
  Result<std::string> id = create((dir_ / "." / "docs").string(), "  my docs ");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "s-9");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            (json{{"endpointId", "ep-1"}, {"name", "  my docs "}, {"localPath", folder()}}));
  const p2p::LocalShare want{"s-9", "Cloud Docs", folder()};
  EXPECT_EQ(run_sync(ctx_->handler_shares->registered_shares()),
            std::vector<p2p::LocalShare>{want});
  EXPECT_EQ(run_sync(ctx_->node_shares->snapshot()), std::vector<p2p::LocalShare>{want});
  EXPECT_EQ(intake_->replays.back(), (std::vector<std::string>{"s-9"}));
  auto cfg = ctx_->config.load_config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->authorized_shares.size(), 2u);
  EXPECT_EQ(cfg->authorized_shares[0].id, "s-old");
  EXPECT_EQ(cfg->authorized_shares[1].id, "s-9");
  EXPECT_EQ(cfg->authorized_shares[1].name, "Cloud Docs");
  EXPECT_EQ(cfg->authorized_shares[1].local_path, folder());
  // A share added here is the session's, not the administrator's.
  EXPECT_FALSE(cfg->authorized_shares[0].made_in_session);
  EXPECT_TRUE(cfg->authorized_shares[1].made_in_session);
}

// A save that fails, or whose job throws, undoes both registrations and the cloud share.
TEST_F(LocalShareCreationTest, AFailedSaveUndoesTheRegistrations) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  const Case cases[] = {
      // "config.toml" is a folder: the save cannot read it.
      {"unreadable configuration", [&] { fs::create_directories(ctx_->config.path()); },
       "Failed to save share authorization: IO error: "},
      {"save job throws",
       [] {
         set_blocking_job_fault_for_testing([](std::string_view label) {
           if (label == "local share authorization save") throw std::runtime_error("injected");
         });
       },
       "Failed to save share authorization: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    c.arrange();
    Result<std::string> id = create(folder());
    set_blocking_job_fault_for_testing(nullptr);
    fs::remove_all(ctx_->config.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message.rfind(c.error_prefix, 0), 0u) << id.error().message;
    EXPECT_TRUE(run_sync(ctx_->handler_shares->registered_shares()).empty());
    EXPECT_TRUE(run_sync(ctx_->node_shares->snapshot()).empty());
    auto seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "POST /api/shares");
    EXPECT_EQ(seen[1].rfind("DELETE /api/shares/", 0), 0u);
    auto listed = run_sync(cloud::list_endpoint_shares(ctx_->client, "ep-1"));
    ASSERT_TRUE(listed && listed->data);
    EXPECT_TRUE(listed->data->empty());
  }
}

TEST_F(LocalShareCreationTest, RefusalsLeaveNothingBehind) {
  struct Case {
    json step;  // the cloud's answer to the POST; null: no request is expected
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, (dir_ / "missing").string(), "Path does not exist: " + (dir_ / "missing").string()},
      // The system would read the path only up to the NUL, which names a folder that may be
      // shared.
      {nullptr, folder() + std::string("\0x", 2), "Path does not exist: " + folder() + '\0' + 'x'},
      {{{"status", 400}, {"json", {{"success", false}}}}, folder(), "Failed to create share"},
      {{{"status", 409}, {"json", {{"success", false}, {"error", "Share exists"}}}},
       folder(),
       "Share exists"},
      {{{"json", {{"success", true}}}}, folder(), "No data in create response"},
      // Folders no share may be, lie in or hold: refused before the cloud is asked.
      {nullptr, "/", "Share path / is the whole file system"},
      {nullptr, "/etc", "Share path /etc is a system folder"},
      {nullptr, "/proc/self/..", "Share path /proc is a system folder"},
      {nullptr, (dir_ / "agent").string(),
       "Share path " + canonical("agent") + " is one of the agent's own folders"},
      {nullptr, (dir_ / "agent" / "sessions").string(),
       "Share path " + canonical("agent/sessions") + " is one of the agent's own folders"},
      {nullptr, (dir_ / "bin" / "slot-a").string(),
       "Share path " + canonical("bin/slot-a") + " is one of the agent's own folders"},
      {nullptr, dir_.path().string(),
       "Share path " + canonical("") + " contains the agent's configuration directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(cloud().reset());
    if (!c.step.is_null()) {
      ASSERT_TRUE(cloud().script("POST", "/api/shares", json::array({c.step})));
    }
    Result<std::string> id = create(c.path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, c.error);
    EXPECT_EQ(calls(), c.step.is_null() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"POST /api/shares"});
    EXPECT_TRUE(run_sync(ctx_->handler_shares->registered_shares()).empty());
    EXPECT_FALSE(fs::exists(ctx_->config.path()));
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
