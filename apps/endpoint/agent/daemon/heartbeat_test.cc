// The heartbeat against the cloud stand-in: how each answer is classified, what the request
// carries, the health cross-check and the clearing of credentials.
#include "apps/endpoint/agent/daemon/heartbeat.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

using cloud::testing::run_sync;
using Json = nlohmann::json;

class HeartbeatTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config_path_ = dir_.path() / "config.toml";
  }

  HeartbeatInputs inputs() {
    HeartbeatInputs in;
    in.endpoint_id = "ep-9";
    in.config_path = config_path_;
    in.peer_id = "12D3KooWpeer";
    in.ed25519_public_key = "ed-key";
    in.x25519_public_key = "x-key";
    return in;
  }

  HeartbeatResult beat(std::vector<Json> steps) {
    if (!steps.empty()) {
      EXPECT_TRUE(cloud().script("POST", "/api/endpoints/heartbeat", std::move(steps)));
    }
    cloud::ApiClient client =
        cloud::with_token(cloud::new_heartbeat_api_client(cloud().base_url()), "ept_test");
    BlockingPool pool(1, 8);
    return run_sync(send_heartbeat(client, inputs(), pool));
  }

  static Json answer(Json data) {
    return Json{{"status", 200}, {"json", {{"success", true}, {"data", data}}}};
  }
  static Json live_data() {
    return Json{
        {"status", "ok"},
        {"timestamp", "2024-01-01T00:00:00Z"},
        {"endpoint", {{"id", "ep-9"}, {"name", "n"}, {"type", "desktop"}, {"status", "online"}}}};
  }

  testkit::TempDir dir_;
  std::filesystem::path config_path_;
};

enum Flag { kNone, kSucceeded, kDeleted, kUnauthorized, kBinding, kIncompatible };

Flag flag_of(const HeartbeatResult& r) {
  const int set =
      r.succeeded + r.endpoint_deleted + r.unauthorized + r.binding_invalid + r.api_incompatible;
  EXPECT_LE(set, 1);
  if (r.succeeded) return kSucceeded;
  if (r.endpoint_deleted) return kDeleted;
  if (r.unauthorized) return kUnauthorized;
  if (r.binding_invalid) return kBinding;
  if (r.api_incompatible) return kIncompatible;
  return kNone;
}

TEST_F(HeartbeatTest, ClassifiesAnswers) {
  struct Case {
    const char* name;
    Json step;
    Flag want;
  };
  Json endpoint_null = live_data();
  endpoint_null["endpoint"] = nullptr;
  Json endpoint_missing = live_data();
  endpoint_missing.erase("endpoint");
  Json without_optional = live_data();  // lists left out: still a live endpoint
  const std::vector<Case> cases = {
      {"success", answer(live_data()), kSucceeded},
      {"no optional members", answer(without_optional), kSucceeded},
      {"401 without code", Json{{"status", 401}, {"json", {{"success", false}}}}, kUnauthorized},
      {"401 other code",
       Json{{"status", 401}, {"json", {{"success", false}, {"code", "TOKEN_EXPIRED"}}}},
       kUnauthorized},
      {"401 binding invalid",
       Json{{"status", 401}, {"json", {{"success", false}, {"code", "BINDING_INVALID"}}}},
       kBinding},
      {"401 binding invalid in lower case",
       Json{{"status", 401}, {"json", {{"success", false}, {"code", "binding_invalid"}}}},
       kUnauthorized},
      {"404", Json{{"status", 404}, {"json", {{"success", false}}}}, kDeleted},
      {"endpoint null", answer(endpoint_null), kDeleted},
      {"endpoint missing", answer(endpoint_missing), kDeleted},
      {"newer API with a good answer",
       Json{{"status", 200},
            {"headers", {{"X-Tarnbeck-API-Version", "2.0.0"}}},
            {"json", {{"success", true}, {"data", live_data()}}}},
       kIncompatible},
      {"503", Json{{"status", 503}, {"body", "down"}}, kNone},
      {"403", Json{{"status", 403}, {"json", {{"success", false}, {"error", "no"}}}}, kNone},
      {"success false", Json{{"status", 200}, {"json", {{"success", false}, {"error", "x"}}}},
       kNone},
      {"no data", Json{{"status", 200}, {"json", {{"success", true}}}}, kNone},
      {"undecodable", Json{{"status", 200}, {"body", "{not json"}}, kNone},
  };
  for (const auto& c : cases) {
    HeartbeatResult r = beat({c.step});
    EXPECT_EQ(flag_of(r), c.want) << c.name;
    if (c.want != kSucceeded) {
      EXPECT_FALSE(r.shares) << c.name;
      EXPECT_TRUE(r.pending_transfers.empty()) << c.name;
    }
  }
}

// The cloud's refusal text is logged in its debug form: quotes and line breaks escaped, so a
// text cannot end the line and write one of its own.
TEST_F(HeartbeatTest, RefusalTextIsLoggedInItsDebugForm) {
  struct Case {
    Json body;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{{"success", false}, {"error", "plain"}}, R"(Heartbeat failed: Some("plain"))"},
      {{{"success", false}, {"error", "say \"no\"\nINFO forged line"}},
       R"(Heartbeat failed: Some("say \"no\"\nINFO forged line"))"},
      {{{"success", false}}, "Heartbeat failed: None"},
  };
  for (const auto& c : cases) {
    testkit::LogCapture log;
    HeartbeatResult r = beat({Json{{"status", 200}, {"json", c.body}}});
    EXPECT_EQ(flag_of(r), kNone) << c.logged;
    const auto lines = log.matching("Heartbeat failed: ");
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_TRUE(lines[0].ends_with(c.logged)) << lines[0];
    for (const std::string& line : log.lines()) {
      EXPECT_FALSE(line.starts_with("INFO forged line")) << line;
    }
  }
}

TEST_F(HeartbeatTest, SuccessCarriesTheAnswer) {
  Json data = live_data();
  data["shares"] = Json::array({{{"id", "s1"}, {"name", "Docs"}, {"localPath", "/d"}}});
  data["epkPublicKey"] = "org-key";
  data["orgId"] = "org-1";
  data["updateAvailable"] = {{"build", "abc"}, {"manifestUrl", "https://x/m"}};
  data["speed"] = {{"tier", "free"}, {"maxBytesPerSec", 0}};
  HeartbeatResult r = beat({answer(data)});
  ASSERT_TRUE(r.succeeded);
  ASSERT_TRUE(r.shares);
  EXPECT_EQ(r.shares->at(0).local_path, "/d");
  EXPECT_TRUE(r.epk_in_force);
  EXPECT_EQ(r.org_id, "org-1");
  EXPECT_EQ(r.update_available->build, "abc");

  Json required = live_data();
  required["epkRequired"] = true;
  EXPECT_TRUE(beat({answer(required)}).epk_in_force);
  EXPECT_FALSE(beat({answer(live_data())}).epk_in_force);
}

TEST_F(HeartbeatTest, RequestBody) {
  (void)beat({answer(live_data())});
  auto journal = requests();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["headers"]["x-endpoint-token"], "ept_test");
  Json body = Json::parse(journal[0]["body"].get<std::string>());
  EXPECT_EQ(body["endpointId"], "ep-9");
  EXPECT_EQ(body["peerId"], "12D3KooWpeer");
  EXPECT_EQ(body["publicKey"], "ed-key");
  EXPECT_EQ(body["x25519PublicKey"], "x-key");
  EXPECT_EQ(body["signalingConnected"], false);
  // One four-number version in the body and in the User-Agent, and the whole source commit.
  const std::string user_agent = journal[0]["headers"]["user-agent"].get<std::string>();
  const std::string version = body["agentVersion"].get<std::string>();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d{12})"))) << version;
  EXPECT_EQ(user_agent, "tarnbeck-agent/" + version);
  const std::string commit = body["agentCommit"].get<std::string>();
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
  EXPECT_EQ(commit.substr(0, 12), body["agentBuild"].get<std::string>());
  EXPECT_EQ(body["syncCapabilities"],
            Json::array({"shuttle-micro-pack-v1", "shuttle-generation-payload-v1",
                         "shuttle-zstd-chunks-v1"}));
  // No listen addresses, no pinned fingerprint: the one left out, the other null.
  EXPECT_FALSE(body.contains("multiaddrs"));
  ASSERT_TRUE(body.contains("epkPinnedFingerprint"));
  EXPECT_TRUE(body["epkPinnedFingerprint"].is_null());

  HeartbeatInputs in = inputs();
  in.listen_addrs = {"/ip4/127.0.0.1/tcp/4001"};
  auto cfg = config::default_endpoint_config();
  cfg.epk_pinned_fingerprint = "fp-1";
  ASSERT_TRUE(config::save_config(config_path_, cfg));
  HeartbeatRequest req = build_heartbeat_request(in, std::string("ui-7"));
  EXPECT_EQ(req.multiaddrs, std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
  EXPECT_EQ(req.epk_pinned_fingerprint, "fp-1");
  EXPECT_EQ(req.ui_build, "ui-7");
}

// The start-up heartbeat counts in the tracker whatever its outcome: an agent that started
// while the cloud was down shows as degraded and backs off from there, not as connected.
TEST_F(HeartbeatTest, StartupOutcomeCountsInTracker) {
  struct Case {
    const char* name;
    Json step;
    HeartbeatOutcome want;
    ConnectivityKind kind;
  };
  const std::vector<Case> cases = {
      {"success", answer(live_data()), HeartbeatOutcome::kSuccess, ConnectivityKind::kConnected},
      {"503", Json{{"status", 503}, {"body", "down"}}, HeartbeatOutcome::kTransientFailure,
       ConnectivityKind::kDegraded},
      {"401", Json{{"status", 401}, {"json", {{"success", false}}}}, HeartbeatOutcome::kAuthFailure,
       ConnectivityKind::kAuthFailed},
      {"binding invalid",
       Json{{"status", 401}, {"json", {{"success", false}, {"code", "BINDING_INVALID"}}}},
       HeartbeatOutcome::kBindingInvalid, ConnectivityKind::kAuthFailed},
  };
  const MonoTime start{};
  for (const auto& c : cases) {
    const HeartbeatOutcome outcome = startup_heartbeat_outcome(beat({c.step}));
    EXPECT_EQ(outcome, c.want) << c.name;
    ConnectivityTracker tracker(start);
    record_heartbeat_outcome(tracker, outcome, start + std::chrono::seconds(1));
    EXPECT_EQ(tracker.state.kind, c.kind) << c.name;
    EXPECT_TRUE(tracker.last_attempt) << c.name;
  }

  // A failed start, then a failed first loop heartbeat: the second step of the back-off.
  ConnectivityTracker tracker(start);
  record_heartbeat_outcome(tracker,
                           startup_heartbeat_outcome(beat({Json{{"status", 503}, {"body", ""}}})),
                           start + std::chrono::seconds(1));
  record_heartbeat_outcome(tracker, HeartbeatOutcome::kTransientFailure,
                           start + std::chrono::seconds(2));
  EXPECT_EQ(tracker.state.consecutive_failures, 2u);
  EXPECT_EQ(heartbeat_delay(tracker), 30u);
}

TEST_F(HeartbeatTest, HealthCrossCheck) {
  EXPECT_TRUE(run_sync(cross_check_auth_failure(cloud().base_url() + "///")));
  auto journal = requests();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/api/health");
  EXPECT_FALSE(journal[0]["headers"].contains("x-endpoint-token"));

  ASSERT_TRUE(cloud().script("GET", "/api/health", Json::array({Json{{"status", 503}}})));
  EXPECT_FALSE(run_sync(cross_check_auth_failure(cloud().base_url())));
  // A base URL with a path keeps it.
  EXPECT_FALSE(run_sync(cross_check_auth_failure(cloud().base_url() + "/prefix")));
  EXPECT_EQ(requests().back()["path"], "/prefix/api/health");
  EXPECT_FALSE(run_sync(cross_check_auth_failure("http://127.0.0.1:9")));
}

TEST(ClearCredentialsTest, KeepsDeviceIdentityAndPinnedKey) {
  testkit::TempDir dir;
  const auto path = dir.path() / "config.toml";
  auto cfg = config::default_endpoint_config();
  cfg.endpoint_token = "ept-secret";
  cfg.endpoint_id = "ep-1";
  cfg.ed25519_private_key = "ed-priv";
  cfg.epk_pinned_key = "org-key";
  ASSERT_TRUE(config::save_config(path, cfg));
  clear_endpoint_credentials(path, "ep-1");
  auto after = config::load_config(path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->endpoint_token);
  EXPECT_FALSE(after->endpoint_id);
  EXPECT_EQ(after->ed25519_private_key, "ed-priv");
  EXPECT_EQ(after->epk_pinned_key, "org-key");
}

}  // namespace
}  // namespace tarnbeck::agent
