// The account commands' pure pieces, and their flows against the cloud stand-in.
#include "apps/endpoint/cli/commands/account_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "platform/files.h"
#include "platform/machine_facts.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

TEST(AccountCommandsTest, DeviceCodeAnswer) {
  auto full = read_device_code_answer(json::parse(
      R"({"data": {"userCode": "U", "deviceCode": "D", "verificationUrl": "http://x/device"}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DeviceCode{"U", "D", "http://x/device"}));
  EXPECT_EQ(
      read_device_code_answer(json::parse(R"({"data": {"userCode": "U", "deviceCode": "D"}})"))
          ->verification_url,
      kDevicePageUrl);
  struct Row {
    const char* answer;
    const char* error;
  };
  const Row rows[] = {
      {R"({"userCode": "U", "deviceCode": "D"})", "Invalid response from device-code endpoint"},
      // A refusal carries the cloud's reason.
      {R"({"success": false, "error": "too many requests"})", "too many requests"},
      {R"({"success": false})", "Invalid response from device-code endpoint"},
      {R"({"data": "x"})", "Invalid response from device-code endpoint"},
      {R"({"data": {"deviceCode": "D"}})", "Missing userCode"},
      {R"({"data": {"userCode": 5, "deviceCode": "D"}})", "Missing userCode"},
      {R"({"data": {"userCode": "U"}})", "Missing deviceCode"},
  };
  for (const auto& row : rows) {
    auto read = read_device_code_answer(json::parse(row.answer));
    ASSERT_FALSE(read) << row.answer;
    EXPECT_EQ(read.error().message, row.error) << row.answer;
  }
}

TEST(AccountCommandsTest, PollStatusAndUnreachableErrors) {
  EXPECT_EQ(poll_status(json::parse(R"({"data": {"status": "approved"}})")), "approved");
  EXPECT_EQ(poll_status(json::parse(R"({"status": "expired"})")), "expired");
  EXPECT_EQ(poll_status(json::parse(R"({"data": {"status": 3}})")), "pending");
  EXPECT_EQ(poll_status(json::parse(R"({"data": {}, "status": "approved"})")), "pending");

  Error outer(Errc::kIo, "connection refused");
  outer.context = {"Failed to reach http://127.0.0.1:9/api/x", "poll"};
  EXPECT_TRUE(is_unreachable_error(outer));
  EXPECT_TRUE(is_unreachable_error(Error(Errc::kIo, "Failed to reach x")));
  EXPECT_FALSE(is_unreachable_error(Error(Errc::kIo, "failed to reach x")));
  EXPECT_FALSE(is_unreachable_error(Error(Errc::kIo, "Failed to reach")));
  EXPECT_FALSE(is_unreachable_error(Error(Errc::kProtocol, "API error (500): Failed to reach")));
}

TEST(AccountCommandsTest, WhoamiRecord) {
  CliConfig none;
  EXPECT_EQ(build_whoami_record(none, nullptr),
            json::parse(R"({"endpoint": "not paired", "org_context": "-",
                            "user": "not logged in"})"));

  CliConfig paired;
  paired.endpoint_token = "ept";
  paired.endpoint_id = "ep-1";
  paired.endpoint_name = "boxa";
  paired.user_id = "u-1";
  paired.user_token = "eyJ";
  paired.default_org_id = "org-1";
  EXPECT_EQ(build_whoami_record(paired, nullptr),
            json::parse(R"({"endpoint": "boxa", "endpoint_id": "ep-1", "endpoint_name": "boxa",
                            "org_context": "org-1", "user": "signed in", "user_id": "u-1"})"));

  struct Row {
    const char* what;
    const char* live;
    const char* endpoint;
    json endpoint_name;
  };
  const Row rows[] = {
      {"live name wins", R"({"name": "live", "status": "online"})", "live", "live"},
      {"null name falls back", R"({"name": null})", "boxa", "boxa"},
      {"a name that is no text", R"({"name": 7})", "paired", 7},
  };
  for (const auto& row : rows) {
    const json live = json::parse(row.live);
    const json record = build_whoami_record(paired, &live);
    EXPECT_EQ(record["endpoint"], row.endpoint) << row.what;
    EXPECT_EQ(record["endpoint_name"], row.endpoint_name) << row.what;
  }
  const json live = json::parse(
      R"({"id": "ep-9", "type": "desktop", "lastSeen": 5, "orgId": null, "userId": "u-9"})");
  const json record = build_whoami_record(paired, &live);
  EXPECT_EQ(record["endpoint_id"], "ep-9");
  EXPECT_EQ(record["endpoint_type"], "desktop");
  EXPECT_EQ(record["last_seen"], 5);
  EXPECT_FALSE(record.contains("org_id"));
  EXPECT_EQ(record["user_id"], "u-9");

  // Without a name the endpoint is shown by its id, the live one first; with neither, or an id
  // that is no text, as "paired".
  CliConfig unnamed = paired;
  unnamed.endpoint_name.reset();
  const struct {
    const char* what;
    std::optional<std::string> id;
    const char* live;
    const char* endpoint;
  } unnamed_rows[] = {
      {"stored id", "ep-1", nullptr, "ep-1"},
      {"live id", "ep-1", R"({"id": "ep-9"})", "ep-9"},
      {"null live id", "ep-1", R"({"id": null})", "ep-1"},
      {"an id that is no text", "ep-1", R"({"id": 9})", "paired"},
      {"no id", std::nullopt, nullptr, "paired"},
  };
  for (const auto& row : unnamed_rows) {
    CliConfig config = unnamed;
    config.endpoint_id = row.id;
    const json live = row.live != nullptr ? json::parse(row.live) : json();
    EXPECT_EQ(build_whoami_record(config, row.live != nullptr ? &live : nullptr)["endpoint"],
              row.endpoint)
        << row.what;
  }

  // Without an endpoint token nothing of the configured endpoint shows.
  CliConfig signed_in_only = paired;
  signed_in_only.endpoint_token.reset();
  signed_in_only.user_email = "a@b.c";
  EXPECT_EQ(build_whoami_record(signed_in_only, nullptr),
            json::parse(R"({"endpoint": "not paired", "org_context": "org-1", "user": "a@b.c"})"));
}

TEST(AccountCommandsTest, RegistrationAnswerAndNames) {
  CliConfig config;
  config.endpoint_id = "old-id";
  config.endpoint_name = "old-name";
  ASSERT_TRUE(apply_registration(
      json::parse(R"({"data": {"status": "approved", "endpointToken": "t", "userId": "u"}})"),
      config));
  EXPECT_EQ(config.endpoint_token, "t");
  EXPECT_EQ(config.endpoint_id, "old-id");
  EXPECT_EQ(config.endpoint_name, "old-name");
  EXPECT_EQ(config.user_id, "u");
  ASSERT_TRUE(apply_registration(
      json::parse(R"({"endpointToken": "t2", "endpoint": {"id": "e", "name": 4}, "userId": "u2"})"),
      config));
  EXPECT_EQ(config.endpoint_id, "e");
  EXPECT_EQ(config.endpoint_name, "old-name");
  EXPECT_EQ(config.user_id, "u2");
  const CliConfig before = config;
  auto refused =
      apply_registration(json::parse(R"({"data": {"endpointToken": 1, "userId": "u"}})"), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No endpointToken in response");
  EXPECT_EQ(config, before);
  // An answer that names no usable user leaves the owner unknown (never the earlier one), for
  // the pairing to learn from the cloud's record of the endpoint.
  for (const char* answer : {R"({"data": {"endpointToken": "t3"}})",
                             R"({"data": {"endpointToken": "t3", "userId": ""}})",
                             R"({"data": {"endpointToken": "t3", "userId": 7}})"}) {
    CliConfig named = before;
    ASSERT_TRUE(apply_registration(json::parse(answer), named)) << answer;
    EXPECT_EQ(named.endpoint_token, "t3") << answer;
    EXPECT_EQ(named.user_id, std::nullopt) << answer;
  }

  EXPECT_EQ(endpoint_name_from_host(std::string(" \t ")), "tarnbeck-cli");
  EXPECT_EQ(endpoint_name_from_host(std::nullopt), "tarnbeck-cli");
  EXPECT_EQ(endpoint_name_from_host(std::string(" box \n")), "box");
  EXPECT_EQ(pairing_endpoint_name(std::string("nc-c"), std::string("box")), "nc-c");
  EXPECT_EQ(pairing_endpoint_name(std::string(" "), std::string("box")), "box");
  EXPECT_EQ(pairing_endpoint_name(std::nullopt, std::nullopt), "tarnbeck-cli");
  EXPECT_EQ(already_paired_text(CliConfig{}).substr(0, 45),
            "This machine is already paired as 'this machi");
  // The machine id: drawn once, then kept.
  CliConfig fresh;
  const std::string id = ensure_cli_machine_id(fresh);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_EQ(fresh.machine_id, id);
  EXPECT_EQ(ensure_cli_machine_id(fresh), id);
}

class AccountFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
    file_ = dir_.path() / ".config" / "tarnbeck" / "config.toml";
    std::filesystem::create_directories(file_.parent_path());
    io_.out = [this](std::string_view t) { out_ += t; };
    io_.err = [this](std::string_view t) { err_ += t; };
    io_.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, kPollInterval);
      ++sleeps_;
    };
  }

  config::LocationContext ctx(std::string url = {}) {
    std::map<std::string, std::string, std::less<>> vars = {
        {"TARNBECK_CONFIG_DIR", dir_.path().string()},
        {"TARNBECK_API_URL", url.empty() ? cloud_->base_url() : url},
        {"TARNBECK_DAEMON_PIPE_NAME", "none-" + dir_.path().filename().string()}};
    return config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt,
                                   std::nullopt};
  }

  void write_config(std::string_view text) { std::ofstream(file_) << text; }
  std::string config_text() { return platform::read_file(file_).value_or(""); }

  std::size_t requests(std::string_view path) {
    std::size_t n = 0;
    auto journal = cloud_->journal();
    EXPECT_TRUE(journal);
    if (!journal) return 0;
    for (const auto& e : *journal) n += e["path"] == path ? 1 : 0;
    return n;
  }

  testkit::TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
  AccountIo io_;
  std::string out_;
  std::string err_;
  int sleeps_ = 0;
};

TEST_F(AccountFlowTest, LoginPollsThroughOutagesAndStoresTheSessionPrivately) {
  write_config("endpoint_token = \"ept-keep\"\n# kept\n");
  ASSERT_TRUE(cloud_->control("POST", "device-approval",
                              {{"deviceCode", "dc-1"}, {"email", "a@b.c"}, {"pending", 1}}));
  // One poll finds the cloud unreachable; polling goes on.
  ASSERT_TRUE(
      cloud_->script("POST", "/api/auth/device-code/poll", json::array({{{"drop", true}}})));
  ASSERT_TRUE(run_login(ctx(), io_)) << err_;
  EXPECT_EQ(sleeps_, 3);
  EXPECT_NE(out_.find("Open this page in your browser and approve the sign-in:\n  " +
                      cloud_->base_url() + "/device?code=ABCD-1234\n\nCode: ABCD-1234\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Logged in as a@b.c.\n"), std::string::npos);
  const std::string text = config_text();
  EXPECT_NE(text.find("user_token = \"eyJ"), std::string::npos);
  EXPECT_NE(text.find("user_email = \"a@b.c\""), std::string::npos);
  EXPECT_NE(text.find("endpoint_token = \"ept-keep\""), std::string::npos);
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(out_.find("eyJ"), std::string::npos);
  EXPECT_EQ(err_.find("eyJ"), std::string::npos);

  // Signing out revokes the session in the cloud; a second sign-out has nothing to do.
  out_.clear();
  ASSERT_TRUE(run_logout(ctx(), io_));
  EXPECT_EQ(out_, "Signed out.\n");
  EXPECT_EQ(config_text().find("user_"), std::string::npos);
  out_.clear();
  ASSERT_TRUE(run_logout(ctx(), io_));
  EXPECT_EQ(out_, "Not logged in.\n");
  EXPECT_EQ(requests("/api/auth/logout"), 1u);
}

TEST_F(AccountFlowTest, LoginFailures) {
  struct Row {
    json step;
    const char* error;
  };
  const Row rows[] = {
      {{{"status", 200}, {"json", {{"data", {{"status", "expired"}}}}}},
       "Sign-in code expired. Please run `tarnbeck login` again."},
      {{{"status", 200}, {"json", {{"status", "approved"}}}}, "No token in response"},
      {{{"status", 500}, {"json", {{"success", false}, {"error", "boom"}}}},
       "Sign-in failed: API error (500): boom"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(cloud_->script("POST", "/api/auth/device-code/poll", json::array({row.step})));
    auto result = run_login(ctx(), io_);
    ASSERT_FALSE(result) << row.error;
    EXPECT_EQ(result.error().message, row.error);
  }
  EXPECT_EQ(config_text().find("user_token"), std::string::npos);
}

// A poll the cloud refuses with a successful status ends the sign-in and the pairing with the
// cloud's reason instead of polling on as if the code were pending. The script's second step
// (a server error) stops the loop on the old form too.
TEST_F(AccountFlowTest, PollTheCloudRefusesEndsTheFlow) {
  const json steps =
      json::array({{{"status", 200}, {"json", {{"success", false}, {"error", "code revoked"}}}},
                   {{"status", 500}, {"json", {{"success", false}, {"error", "stopped"}}}}});
  ASSERT_TRUE(cloud_->script("POST", "/api/auth/device-code/poll", steps));
  auto login = run_login(ctx(), io_);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "Sign-in failed: code revoked");
  ASSERT_TRUE(cloud_->script("POST", "/api/endpoints/register-device-code", steps));
  auto pair = run_pair(ctx(), true, io_);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            "Endpoint approval completed, but registration failed: code revoked");
  EXPECT_EQ(config_text().find("endpoint_token"), std::string::npos);
}

TEST_F(AccountFlowTest, PairGuardForceAndMachineId) {
  write_config(
      "endpoint_token = \"old\"\nendpoint_name = \"boxa\"\nmachine_id = \"m-1\"\n"
      "owner_user_id = \"u-old\"\n");
  ASSERT_TRUE(run_pair(ctx(), false, io_));
  EXPECT_TRUE(err_.starts_with("This machine is already paired as 'boxa'.\n\n")) << err_;
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(cloud_->journal()->empty());

  auto endpoint = cloud_->register_endpoint("boxa");
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(cloud_->script(
      "POST", "/api/endpoints/register-device-code",
      json::array({{{"status", 200}, {"json", {{"data", {{"status", "pending"}}}}}},
                   {{"status", 200},
                    {"json",
                     {{"data",
                       {{"status", "approved"},
                        {"endpointToken", "new-token"},
                        {"userId", "u-2"},
                        {"endpoint", {{"id", endpoint->id}, {"name", "boxa"}}}}}}}}})));
  bool applied = false;
  io_.apply_credentials = [&applied] { applied = true; };
  ASSERT_TRUE(run_pair(ctx(), true, io_)) << err_;
  EXPECT_TRUE(applied);
  EXPECT_EQ(sleeps_, 2);
  const std::string text = config_text();
  EXPECT_NE(text.find("endpoint_token = \"new-token\""), std::string::npos);
  EXPECT_NE(text.find("machine_id = \"m-1\""), std::string::npos);
  EXPECT_NE(text.find("endpoint_id = \"" + endpoint->id + "\""), std::string::npos);
  // The approving user is the owner the agent enforces, replacing the one of the old pairing.
  EXPECT_NE(text.find("owner_user_id = \"u-2\""), std::string::npos) << text;
  EXPECT_EQ(text.find("u-old"), std::string::npos) << text;
  EXPECT_NE(out_.find("Paired successfully!\n\nTo keep TarnBeck running after reboot, run:\n"
                      "  sudo tarnbeck service install\n"),
            std::string::npos);
  const auto journal = *cloud_->journal();
  const json body = json::parse(journal.back()["body"].get<std::string>());
  EXPECT_EQ(body["machineId"], "m-1");
  EXPECT_EQ(body["endpointType"], "desktop");
  EXPECT_EQ(journal.back()["headers"].contains("x-endpoint-token"), false);
}

// An approval that names no user pairs under the owner of the cloud's record of the endpoint
// (inside the answer's "data"); with no owner there either, nothing is saved.
TEST_F(AccountFlowTest, PairWithoutUserIdTakesTheOwnerOfTheEndpointRecord) {
  struct Row {
    json status_steps;  // scripted answers of the endpoint record, none for the stand-in's own
    const char* owner;  // saved owner_user_id, nullptr for a refused pairing
  };
  const Row rows[] = {
      {json::array(), "user-1"},
      {json::array({{{"status", 200},
                     {"json", {{"success", true}, {"data", {{"endpoint", {{"userId", ""}}}}}}}}}),
       nullptr},
      {json::array({{{"status", 404}, {"json", {{"success", false}, {"error", "gone"}}}}}),
       nullptr},
      {json::array(
           {{{"status", 200}, {"json", {{"success", true}, {"endpoint", {{"userId", "u"}}}}}}}),
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status_steps.dump());
    write_config("");
    auto endpoint = cloud_->register_endpoint("boxa");
    ASSERT_TRUE(endpoint);
    ASSERT_TRUE(cloud_->script(
        "POST", "/api/endpoints/register-device-code",
        json::array({{{"status", 200},
                      {"json",
                       {{"data",
                         {{"status", "approved"},
                          {"endpointToken", endpoint->token},
                          {"endpoint", {{"id", endpoint->id}, {"name", "boxa"}}}}}}}}})));
    if (!row.status_steps.empty()) {
      ASSERT_TRUE(cloud_->script("GET", "/api/endpoints/status/*", row.status_steps));
    }
    auto paired = run_pair(ctx(), true, io_);
    const std::string text = config_text();
    if (row.owner == nullptr) {
      ASSERT_FALSE(paired);
      EXPECT_EQ(paired.error().message, "No userId in response");
      EXPECT_EQ(text.find("endpoint_token"), std::string::npos) << text;
      EXPECT_EQ(text.find("owner_user_id"), std::string::npos) << text;
    } else {
      ASSERT_TRUE(paired) << paired.error().to_string();
      EXPECT_NE(text.find("owner_user_id = \"" + std::string(row.owner) + "\""), std::string::npos)
          << text;
    }
    bool asked = false;
    const auto journal = *cloud_->journal();
    for (const auto& e : journal) {
      asked |= e["path"] == "/api/endpoints/status/" + endpoint->id &&
               e["headers"].value("x-endpoint-token", "") == endpoint->token;
    }
    EXPECT_TRUE(asked);
  }
}

// A name set with `config set endpoint_name` before pairing is the name the endpoint registers
// under and keeps; without one (or a blank one) the host name is used.
TEST_F(AccountFlowTest, PairRegistersTheConfiguredName) {
  auto host = platform::physical_hostname();
  const std::string host_name =
      endpoint_name_from_host(host ? std::optional<std::string>(*host) : std::nullopt);
  struct Row {
    const char* config;
    std::string sent;
  };
  const Row rows[] = {
      {"endpoint_name = \"nc-c\"\n", "nc-c"},
      {"", host_name},
      {"endpoint_name = \"\"\n", host_name},
  };
  int code = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.config);
    write_config(row.config);
    // The stand-in hands out device codes "dc-1", "dc-2", ... in order.
    ASSERT_TRUE(cloud_->control("POST", "device-code/approve",
                                {{"deviceCode", "dc-" + std::to_string(++code)}}));
    ASSERT_TRUE(run_pair(ctx(), false, io_)) << err_;
    const auto journal = *cloud_->journal();
    const json body = json::parse(journal.back()["body"].get<std::string>());
    EXPECT_EQ(body["endpointName"], row.sent);
    auto saved = load_cli_config(ctx());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->endpoint_name, row.sent);
  }
}

// A revocation the cloud refuses with a successful status is reported as not done, with the
// cloud's reason, by `unpair` and `logout`; the local clean-up goes on as after any failure.
TEST_F(AccountFlowTest, RevocationsTheCloudRefusesAreNotReportedDone) {
  const json refusal = {{"status", 200},
                        {"json", {{"success", false}, {"error", "token still in use"}}}};
  write_config("endpoint_token = \"ept\"\nendpoint_id = \"e\"\nmachine_id = \"m\"\n");
  ASSERT_TRUE(cloud_->script("POST", "/api/endpoints/unpair", json::array({refusal})));
  ASSERT_TRUE(run_unpair(ctx(), false, DaemonClient(dir_.path() / "no.sock"), io_));
  EXPECT_NE(err_.find("warning: cloud unpair failed (token still in use). Continuing with local "
                      "cleanup.\n"),
            std::string::npos)
      << err_;
  EXPECT_EQ(out_, "Device unpaired.\n");
  EXPECT_EQ(config_text(), "machine_id = \"m\"\n");

  out_.clear();
  err_.clear();
  write_config("user_token = \"eyJx\"\n");
  ASSERT_TRUE(cloud_->script("POST", "/api/auth/logout", json::array({refusal})));
  ASSERT_TRUE(run_logout(ctx(), io_));
  EXPECT_NE(err_.find("warning: could not revoke the session with the cloud (token still in "
                      "use); signing out locally."),
            std::string::npos)
      << err_;
  EXPECT_EQ(out_, "Signed out.\n");
}

TEST_F(AccountFlowTest, UnpairKeepsTheSessionAndClearsTheBindingEvenOffline) {
  const std::string paired =
      "endpoint_token = \"ept\"\nendpoint_id = \"e\"\nendpoint_name = \"n\"\nuser_id = \"u\"\n"
      "owner_user_id = \"u\"\nmachine_id = \"m\"\nuser_token = \"eyJx\"\n";
  write_config(paired);
  ASSERT_TRUE(
      run_unpair(ctx("http://127.0.0.1:1"), false, DaemonClient(dir_.path() / "no.sock"), io_));
  EXPECT_NE(err_.find("warning: cloud unpair failed (Failed to reach "), std::string::npos) << err_;
  EXPECT_NE(err_.find("[UNPAIR-TRACE] CLI `tarnbeck unpair` invoked (local_only=false)\n"),
            std::string::npos);
  EXPECT_EQ(out_, "Device unpaired.\n");
  EXPECT_EQ(config_text(), "machine_id = \"m\"\nuser_token = \"eyJx\"\n");

  out_.clear();
  write_config(paired);
  ASSERT_TRUE(run_unpair(ctx(), true, DaemonClient(dir_.path() / "no.sock"), io_));
  EXPECT_EQ(requests("/api/endpoints/unpair"), 0u);
  EXPECT_EQ(out_, "Local pairing data cleared. Re-pair with `tarnbeck pair`.\n");

  // A file holding the endpoint token under its old name loses it too.
  out_.clear();
  write_config("token = \"old\"\nmachine_id = \"m\"\n");
  ASSERT_TRUE(run_unpair(ctx(), false, DaemonClient(dir_.path() / "no.sock"), io_));
  EXPECT_EQ(out_, "No local credentials \u2014 skipping cloud revoke.\nDevice unpaired.\n");
  EXPECT_EQ(requests("/api/endpoints/unpair"), 0u);
  EXPECT_EQ(config_text(), "machine_id = \"m\"\n");
}

// An agent that answers pings but not the shutdown request costs the unpairing nothing: the
// token may already be revoked in the cloud, so the keys go all the same and the failed stop is
// only a line.
TEST_F(AccountFlowTest, UnpairClearsTheBindingWhenTheAgentRefusesToStop) {
  const std::string paired =
      "endpoint_token = \"ept\"\nendpoint_id = \"e\"\nendpoint_name = \"n\"\nuser_id = \"u\"\n"
      "machine_id = \"m\"\n";
  const std::filesystem::path socket = dir_.path() / "agent.sock";
  // Every request gets a pong: a ping succeeds, the shutdown meets an answer it cannot take.
  FakeAgent agent(socket, "{\"type\":\"pong\"}\n");
  for (const bool local_only : {true, false}) {
    SCOPED_TRACE(local_only);
    out_.clear();
    err_.clear();
    write_config(paired);
    auto unpaired = run_unpair(ctx(), local_only, DaemonClient(socket), io_);
    ASSERT_TRUE(unpaired) << unpaired.error().to_string();
    EXPECT_NE(err_.find("Failed to send shutdown to daemon: "), std::string::npos) << err_;
    EXPECT_EQ(err_.find("Shutdown signal sent"), std::string::npos) << err_;
    EXPECT_NE(err_.find("[UNPAIR-TRACE] CLI unpair: clearing local binding keys "
                        "(endpoint_token,user_id,endpoint_id,endpoint_name)\n"),
              std::string::npos)
        << err_;
    EXPECT_TRUE(out_.ends_with(local_only
                                   ? "Local pairing data cleared. Re-pair with `tarnbeck pair`.\n"
                                   : "Device unpaired.\n"))
        << out_;
    EXPECT_EQ(config_text(), "machine_id = \"m\"\n");
  }
  const std::vector<std::string> asked = agent.requests();
  EXPECT_EQ(
      std::count_if(asked.begin(), asked.end(),
                    [](const std::string& r) { return r.find("hutdown") != std::string::npos; }),
      2);
}

TEST_F(AccountFlowTest, WhoamiAsksOnlyWhenSignedInAndPaired) {
  auto endpoint = cloud_->register_endpoint("live-box");
  ASSERT_TRUE(endpoint);
  write_config("endpoint_token = \"ept\"\nendpoint_id = \"" + endpoint->id +
               "\"\nendpoint_name = \"local\"\n");
  EXPECT_EQ(whoami_record(ctx(), io_)["endpoint"], "local");
  EXPECT_EQ(requests("/api/endpoints/me?endpointId=" + endpoint->id), 0u);

  std::ofstream(file_, std::ios::app) << "user_token = \"eyJu\"\n";
  EXPECT_EQ(whoami_record(ctx(), io_)["endpoint"], "live-box");
  EXPECT_EQ(requests("/api/endpoints/me?endpointId=" + endpoint->id), 1u);

  const json offline = whoami_record(ctx("http://127.0.0.1:1"), io_);
  EXPECT_EQ(offline["endpoint"], "local");
  EXPECT_EQ(err_.rfind("note: could not fetch live endpoint status (Failed to reach ", 0), 0u)
      << err_;

  // A refusal with a successful status is a failed fetch, with the cloud's reason.
  err_.clear();
  ASSERT_TRUE(cloud_->script(
      "GET", "/api/endpoints/me",
      json::array(
          {{{"status", 200}, {"json", {{"success", false}, {"error", "endpoint revoked"}}}}})));
  EXPECT_EQ(whoami_record(ctx(), io_)["endpoint"], "local");
  EXPECT_EQ(err_,
            "note: could not fetch live endpoint status (endpoint revoked); showing local "
            "info.\n");
  err_.clear();
  EXPECT_EQ(whoami_record(ctx(), io_)["endpoint"], "live-box");
  EXPECT_EQ(err_, "");
}

}  // namespace
}  // namespace tarnbeck::cli
