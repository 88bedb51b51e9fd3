// The executor, the relayed endpoint requests and local signing against the cloud stand-in,
// which checks every signature it receives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/endpoint/cli/commands/config_command.h"
#include "apps/endpoint/cli/commands/copy_commands.h"
#include "apps/endpoint/cli/commands/file_commands.h"
#include "apps/endpoint/cli/commands/link_commands.h"
#include "apps/endpoint/cli/commands/sync_commands.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "core/base/base64.h"
#include "core/crypto/endpoint_keys.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

std::string make_token() {
  const std::string seed(32, '\x05');
  crypto::Key32 seed_bytes{};
  std::copy(seed.begin(), seed.end(), seed_bytes.begin());
  crypto::Ed25519SigningKey key(seed_bytes);
  const json grant = {{"orgId", "org-1"},
                      {"agentPublicKey", base64_encode(ByteSpan(key.public_key()))}};
  return base64url_encode(json{{"grant", grant}, {"agentSecretKey", base64_encode(seed)}}.dump());
}

// Builds the task description a refusal asks the caller to sign. The source is fixed at ep-a and
// only the target varies, so a test decides whether the scope matches its request: kTransfer names
// ep-a and ep-b, so "ep-b" fits it and "ep-x" does not.
json challenge(std::string target) {
  return {{"version", 1},
          {"orgId", "org-1"},
          {"kind", "transfer"},
          {"taskId", "t-1"},
          {"revision", 2},
          {"scope", {{"sourceEndpointId", "ep-a"}, {"targetEndpointId", std::move(target)}}}};
}

class ExecutorCloudTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use cloud_ without a
  // null check.
  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
  }

  // Writes a fresh config.toml on every call and returns a context that reads a map instead of the
  // real environment, so the developer's own settings can't leak in. A test that needs other file
  // contents has to write them after this call, since the stream truncates whatever was there.
  // With with_token false the grant token variable is left out and the context has no key to sign
  // with.
  config::LocationContext ctx(bool with_token = true, std::string user_token = "eyJuser") {
    const auto file = dir_.path() / ".config" / "tarnbeck" / "config.toml";
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the contents are on
    // disk before the context is returned.
    std::ofstream(file) << "user_token = \"" << user_token << "\"\n";
    std::map<std::string, std::string, std::less<>> vars = {
        {"TARNBECK_CONFIG_DIR", dir_.path().string()}, {"TARNBECK_API_URL", cloud_->base_url()}};
    if (with_token) vars["TARNBECK_EPK_GRANT_TOKEN"] = make_token();
    return config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt,
                                   std::nullopt};
  }

  // Returns the journal entries whose path starts with the prefix, in journal order. Because it is
  // a prefix match, "/api/transfers" also counts "/api/transfers/t-9", so a count can grow through
  // a follow-up request as well as through a second dispatch.
  json requests(std::string_view prefix) {
    json out = json::array();
    auto journal = cloud_->journal();
    // The expectation is not fatal because ASSERT macros need a function returning void. An
    // unreadable journal therefore marks the test failed and yields an empty array.
    EXPECT_TRUE(journal);
    if (!journal) return out;
    for (const auto& entry : *journal) {
      if (entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
    }
    return out;
  }

  void refuse(std::string_view method, std::string_view path, json body, int times = 1) {
    json steps = json::array();
    for (int i = 0; i < times; ++i) steps.push_back({{"status", 403}, {"json", body}});
    ASSERT_TRUE(cloud_->script(method, path, steps));
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
};

const json kTransfer = {{"sourceEndpointId", "ep-a"}, {"targetEndpointId", "ep-b"}};

TEST_F(ExecutorCloudTest, TaskSignedCallResendsOnceWithAVerifiedSignature) {
  const json refusal = {
      {"error", "sign"}, {"code", "EPK_TASK_AUTH_REQUIRED"}, {"epkTask", challenge("ep-b")}};
  refuse("POST", "/api/transfers/dispatch", refusal);
  auto answer = call_api_task_signed(ctx(), "POST", "/api/transfers/dispatch", kTransfer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["data"]["verified"], true);
  auto sent = requests("/api/transfers/dispatch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer eyJuser");

  // Refused twice: the second answer is reported and no third request goes out.
  ASSERT_TRUE(cloud_->reset());
  // Two refusals are queued, so the signed resend is refused as well. The error is built from that
  // answer's status and "error" field, and the count of 2 rules out a retry loop.
  refuse("POST", "/api/transfers/dispatch", refusal, 2);
  auto twice = call_api_task_signed(ctx(), "POST", "/api/transfers/dispatch", kTransfer);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "API error (403): sign");
  EXPECT_EQ(requests("/api/transfers/dispatch").size(), 2u);
}

// In each row the client has to stop after the first request: the scope names an endpoint absent
// from the request, the context has no key, or the refusal has the right code but no challenge to
// sign. The last case falls back to the ordinary API error.
TEST_F(ExecutorCloudTest, TaskChallengesThatAreNotSigned) {
  struct Row {
    std::string name;
    json refusal;
    // Passed to ctx(), so false drops the grant token from the environment.
    bool token;
    std::string message;
  };
  const Row rows[] = {
      {"another endpoint",
       {{"code", "EPK_TASK_AUTH_REQUIRED"}, {"epkTask", challenge("ep-x")}},
       true,
       "Refusing to sign a TarnSignet task: its scope names 'ep-x', which the request does not"},
      {"no token",
       {{"code", "EPK_TASK_AUTH_REQUIRED"}, {"epkTask", challenge("ep-b")}},
       false,
       "This organization has TarnSignet enabled, so this command must be signed locally."},
      {"no challenge",
       {{"error", "e"}, {"code", "EPK_TASK_AUTH_REQUIRED"}},
       true,
       "API error (403): e"},
  };
  for (const auto& row : rows) {
    // Without the reset the journal would still hold the previous row's request, and the count of
    // 1 below would fail from the second row on.
    ASSERT_TRUE(cloud_->reset());
    refuse("POST", "/api/transfers/dispatch", row.refusal);
    auto answer =
        call_api_task_signed(ctx(row.token), "POST", "/api/transfers/dispatch", kTransfer);
    ASSERT_FALSE(answer) << row.name;
    // Only the start is compared, since a message may go on with further text after the part the
    // row fixes.
    EXPECT_TRUE(answer.error().message.starts_with(row.message)) << answer.error().message;
    EXPECT_EQ(requests("/api/transfers/dispatch").size(), 1u) << row.name;
  }
}

TEST_F(ExecutorCloudTest, CopyDispatchIsSignedOnceForTheSidesItNames) {
  // The dispatch names both sides by name; the challenge names them by id, which the command
  // looks up before it signs.
  const json endpoints = {
      {"success", true},
      {"data", {{{"id", "ep-a"}, {"name", "boxa"}}, {{"id", "ep-b"}, {"name", "boxb"}}}}};
  // Both endpoints have a share called "Inbox" and differ only in its id. The share name in the
  // copy's arguments is therefore not enough to match a scope; the id has to be looked up under
  // the right endpoint.
  const auto shares_of = [](const char* id) {
    return json{{"success", true}, {"data", {{{"id", id}, {"name", "Inbox"}}}}};
  };
  // Replaces the scope as a whole, so the "ep-b" passed to challenge() does not survive. A row's
  // scope holds exactly the keys the row lists.
  auto scope_challenge = [](json scope) {
    json c = challenge("ep-b");
    c["scope"] = std::move(scope);
    return json{{"error", "sign"}, {"code", "EPK_TASK_AUTH_REQUIRED"}, {"epkTask", c}};
  };
  struct Row {
    std::string name;
    json scope;
    // Requests expected on the dispatch path: 2 means refused once and sent again with a
    // signature, 1 means the command gave up after the challenge.
    std::size_t dispatches;
    std::string message;  // empty: dispatched
  };
  const Row rows[] = {
      {"both sides",
       {{"sourceEndpointId", "ep-a"},
        {"targetEndpointId", "ep-b"},
        {"sourceShareId", "sh-a"},
        {"targetShareId", "sh-b"}},
       2,
       ""},
      {"a share the copy does not touch",
       {{"sourceEndpointId", "ep-a"}, {"targetShareId", "sh-x"}},
       1,
       "Refusing to sign a TarnSignet task: its scope names 'sh-x'"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(cloud_->reset());
    const json step = {{"status", 200}, {"json", endpoints}};
    ASSERT_TRUE(cloud_->script("GET", "/api/endpoints", json::array({step, step})));
    ASSERT_TRUE(cloud_->script("GET", "/api/shares/endpoint/ep-a",
                               json::array({{{"status", 200}, {"json", shares_of("sh-a")}}})));
    ASSERT_TRUE(cloud_->script("GET", "/api/shares/endpoint/ep-b",
                               json::array({{{"status", 200}, {"json", shares_of("sh-b")}}})));
    const json dispatched = {{"success", true}, {"data", {{"id", "t-1"}}}};
    // A success waits behind the refusal in both rows. If the command signed the scope naming sh-x
    // and sent again, the copy would succeed and the failure checks would catch it.
    ASSERT_TRUE(cloud_->script("POST", "/api/transfers",
                               json::array({{{"status", 403}, {"json", scope_challenge(row.scope)}},
                                            {{"status", 200}, {"json", dispatched}}})));
    std::string shown;
    CommandContext cmd;
    cmd.cloud = ctx();
    cmd.err = [&](std::string_view t) { shown += t; };
    // With the detach flag the command returns after dispatching. Nothing polls the transfer, so
    // the requests counted under "/api/transfers" are dispatches alone.
    CommandMatch m{.name = "cp", .values = {}, .flags = {{"detach", 1}}};
    auto copied = copy_or_move(cmd, "boxa:Inbox/a.txt", "boxb:Inbox/", m, false);
    const auto sent = requests("/api/transfers");
    // This has to be fatal: the lines below index sent[0] and, for a dispatched row, sent[1].
    ASSERT_EQ(sent.size(), row.dispatches) << row.name;
    // The first attempt goes out unsigned even though a token is available; a signature is added
    // only in reply to a challenge.
    EXPECT_FALSE(json::parse(sent[0]["body"].get<std::string>()).contains("epkTaskAuth"));
    if (row.message.empty()) {
      ASSERT_TRUE(copied) << copied.error().to_string();
      EXPECT_NE(shown.find("Transfer ID: t-1\n"), std::string::npos) << shown;
      const json resent = json::parse(sent[1]["body"].get<std::string>());
      // The signed part must carry the challenged scope unchanged, and the next check shows that
      // the resend kept the original request beside it. The extra parentheses there keep the
      // commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(resent["epkTaskAuth"]["scope"], row.scope);
      EXPECT_EQ(resent["source"], (json{{"uri", "boxa:Inbox/a.txt"}}));
    } else {
      ASSERT_FALSE(copied) << row.name;
      EXPECT_TRUE(copied.error().message.starts_with(row.message)) << copied.error().message;
    }
  }
}

// The transfer a dispatch started is the "id" inside the answer's "data": an answer with an
// "id" only at its top level names none, so a detached copy only says it was dispatched and a
// move, which follows its transfer before deleting the source, refuses.
TEST_F(ExecutorCloudTest, TheDispatchedTransferIsTheIdInsideTheAnswersData) {
  struct Row {
    std::string name;
    json answer;
    bool move;
    // Looked at only for rows that dispatch; a row with a refusal leaves the loop body before this
    // is compared.
    bool tracked;         // "Transfer ID: t-9" shown
    std::string refusal;  // empty: dispatched
  };
  const json inside = {{"success", true}, {"data", {{"id", "t-9"}}}};
  const json top = {{"success", true}, {"id", "t-9"}};
  const Row rows[] = {
      {"inside data", inside, false, true, ""},
      {"at the top", top, false, false, ""},
      {"move, at the top", top, true, false,
       "Move requires a trackable transfer before deleting the source, but the cloud dispatch "
       "did not return a transfer ID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script("POST", "/api/transfers",
                               json::array({{{"status", 200}, {"json", row.answer}}})));
    // Were the transfer followed, it would end here (never deleting the source).
    ASSERT_TRUE(cloud_->script(
        "GET", "/api/transfers/t-9",
        json::array({{{"status", 200}, {"json", {{"data", {{"status", "failed"}}}}}}})));
    std::string shown;
    CommandContext cmd;
    cmd.cloud = ctx();
    cmd.err = [&](std::string_view t) { shown += t; };
    // The detach flag is set for the move as well, so the third row also shows that detaching does
    // not let a move skip the need for a transfer id.
    CommandMatch m{.name = row.move ? "mv" : "cp", .values = {}, .flags = {{"detach", 1}}};
    auto done = copy_or_move(cmd, "boxa:Inbox/a.txt", "boxb:Inbox/", m, row.move);
    if (!row.refusal.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, row.refusal);
      continue;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_NE(shown.find("\nDispatched via "), std::string::npos) << shown;
    // Compares two truth values, so it fails both when an expected id is missing and when one is
    // shown for an answer that names none.
    EXPECT_EQ(shown.find("Transfer ID: t-9\n") != std::string::npos, row.tracked) << shown;
  }
}

// The chunk size a copy asks for is bounded by what a peer's chunk frame carries: 127 MB is
// dispatched, 128 MB is refused before anything is sent.
TEST_F(ExecutorCloudTest, CopyChunkSizeStopsAtTheProtocolCeiling) {
  const json dispatched = {{"success", true}, {"data", {{"id", "t-1"}}}};
  // One answer is enough, because only the last row is expected to reach the cloud.
  ASSERT_TRUE(cloud_->script("POST", "/api/transfers",
                             json::array({{{"status", 200}, {"json", dispatched}}})));
  struct Row {
    std::string chunk_mb;
    std::string refusal;  // empty: dispatched
  };
  // The accepted size has to stay last. The journal is not reset between rows, and each refused
  // row checks that it is still empty, which would fail after a dispatch.
  const Row rows[] = {
      {"128", "--chunk-size must be <= 127 MB (protocol ceiling)"},
      {"4095", "--chunk-size must be <= 127 MB (protocol ceiling)"},
      {"0", "invalid --chunk-size '0': expected a positive integer (MB)"},
      {"127", ""},
  };
  for (const auto& row : rows) {
    CommandContext cmd;
    cmd.cloud = ctx();
    cmd.err = [](std::string_view) {};
    CommandMatch m{
        .name = "cp", .values = {{"chunk-size", row.chunk_mb}}, .flags = {{"detach", 1}}};
    auto copied = copy_or_move(cmd, "boxa:Inbox/a.txt", "boxb:Inbox/", m, false);
    const auto sent = requests("/api/transfers");
    if (row.refusal.empty()) {
      ASSERT_TRUE(copied) << copied.error().to_string();
      ASSERT_EQ(sent.size(), 1u);
      // The option is given in MB and sent in bytes: 127 * 1048576 = 133169152.
      EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["requestedChunkSize"],
                127u * 1048576u);
    } else {
      ASSERT_FALSE(copied) << row.chunk_mb;
      EXPECT_EQ(copied.error().message, row.refusal);
      EXPECT_TRUE(sent.empty()) << row.chunk_mb;
    }
  }
}

// Once the agent reports the end, the cloud's record is asked for its final figures while they
// may still come: once for a small file or a record with its duration, three times at most for
// one that names neither a size nor chunks (an absent count is none), six for a folder that is
// still counting.
TEST_F(ExecutorCloudTest, FinalFiguresAreAskedForOnlyWhileTheyMayCome) {
  struct Row {
    std::string name;
    json record;
    // Number of times the cloud's record is read before the summary is printed.
    std::size_t asked;
    // Most rows stop at "in " because the time after it is measured while the test runs. The row
    // whose record has a duration can be compared to the end of the line: 2097152 bytes in 2000 ms
    // is 1048576 bytes per second, shown as 2.0M, 2.0s and 1.0M/s.
    std::string summary;
  };
  const Row rows[] = {
      {"a folder whose record names no counts",
       {{"status", "completed"}, {"isFolder", true}},
       3,
       "Transfer complete: 100B in "},
      {"a folder with zero counts",
       {{"status", "completed"}, {"isFolder", true}, {"fileSize", 0}, {"totalChunks", 0}},
       3,
       "Transfer complete: 100B in "},
      {"a small file",
       {{"status", "completed"}, {"fileSize", 1048576}},
       1,
       "Transfer complete: 1.0M in "},
      {"a record with its duration",
       {{"status", "completed"},
        {"isFolder", true},
        {"fileSize", 2097152},
        {"transferDurationMs", 2000},
        {"avgSpeedBytesPerSec", 1048576}},
       1,
       "Transfer complete: 2.0M in 2.0s (1.0M/s)\n"},
      {"a folder still counting",
       {{"status", "completed"}, {"isFolder", true}, {"fileSize", 5}, {"totalChunks", 1}},
       6,
       "Transfer complete: 5B in "},
  };
  const auto socket = dir_.path() / "agent.sock";
  for (const auto& row : rows) {
    ASSERT_TRUE(cloud_->reset());
    json steps = json::array();
    // Six answers cover the row that asks most often. Each one repeats the same record, so a row's
    // count depends on what the record says and not on a change between reads.
    for (int i = 0; i < 6; ++i) {
      steps.push_back({{"status", 200}, {"json", {{"success", true}, {"data", row.record}}}});
    }
    ASSERT_TRUE(cloud_->script("GET", "/api/transfers/t1", steps));
    // Each row starts a new agent at the same path, so a socket file left by the previous row has
    // to go first. On the first row there is nothing to remove, which is not an error.
    std::filesystem::remove(socket);
    // The agent reports the end with 4 of 4 chunks and 100 bytes. That 100 is the "100B" expected
    // where the cloud's record has no size or a size of 0; a record with a size wins, as the last
    // row's 5B shows.
    FakeAgent agent(socket,
                    R"({"type":"transfer_progress","source":"local","body":{"status":"completed",)"
                    R"("completedChunks":4,"totalChunks":4,"bytesTransferred":100}})"
                    "\n");
    std::string shown;
    CommandContext cmd;
    cmd.cloud = ctx();
    cmd.agent = DaemonClient(socket);
    cmd.err = [&](std::string_view t) { shown += t; };
    // An empty map stands in for the environment, so no variable set on the machine can change how
    // the transfer is followed.
    auto followed =
        follow_transfer(cmd, "t1", std::chrono::steady_clock::now(), config::env_from_map({}), {});
    ASSERT_TRUE(followed) << row.name << ": " << followed.error().to_string();
    EXPECT_EQ(requests("/api/transfers/t1").size(), row.asked) << row.name;
    EXPECT_NE(shown.find(row.summary), std::string::npos) << row.name << ": " << shown;
  }
}

// While the send waits to try again, the line says why its last attempt failed; the failure
// that ends it is the command's error.
TEST_F(ExecutorCloudTest, AWaitToTryAgainShowsTheLastAttemptsReason) {
  // The answers are used in order: the first read finds a transfer that is still connecting but
  // holds a reason, the second finds it failed. The same field is thus shown as progress text
  // first and as the final error afterwards.
  const json steps = json::array(
      {{{"status", 200},
        {"json",
         {{"success", true},
          {"data", {{"status", "connecting"}, {"errorMessage", "receiver is busy"}}}}}},
       {{"status", 200},
        {"json",
         {{"success", true},
          {"data", {{"status", "failed"}, {"errorMessage", "[disk_full] no space"}}}}}}});
  ASSERT_TRUE(cloud_->script("GET", "/api/transfers/t1", steps));
  std::string shown;
  CommandContext cmd;
  cmd.cloud = ctx();
  // Nothing listens at this path, so the command has to learn the transfer's state from the
  // cloud's record alone.
  cmd.agent = DaemonClient(dir_.path() / "no-agent.sock");
  cmd.err = [&](std::string_view t) { shown += t; };
  auto followed =
      follow_transfer(cmd, "t1", std::chrono::steady_clock::now(), config::env_from_map({}), {});
  ASSERT_FALSE(followed);
  // The recorded reason is passed on whole, bracketed code included.
  EXPECT_EQ(followed.error().message, "Transfer failed: [disk_full] no space");
  // The opening parenthesis is part of the match because the line goes on after the reason; what
  // follows is left open.
  EXPECT_NE(shown.find("  Last attempt failed, trying again: receiver is busy ("),
            std::string::npos)
      << shown;
}

// Publishing a link: a step the cloud refuses with a successful status fails with the cloud's
// reason, not with the text of an answer without data; honest answers publish the link.
TEST_F(ExecutorCloudTest, LinkPublishStepsTheCloudRefusesCarryTheCloudsReason) {
  // Wraps a payload in the cloud's success envelope. The tests below vary "success" while the HTTP
  // status stays 200, so a refusal can be recognised only from the body.
  const auto ok = [](json data) { return json{{"success", true}, {"data", std::move(data)}}; };
  // The requests publishing makes, kept index for index with the honest answers below. Ids from
  // earlier answers reappear in later paths: ep-a comes from the share list and st-1 from the
  // staging request, so changing one means changing the other list too.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"GET", "/api/shares"},
      {"GET", "/api/endpoints/status/ep-a"},
      {"POST", "/api/endpoints/ep-a/request"},
      {"POST", "/api/cloud-staging"},
      {"POST", "/api/cloud-staging/st-1/multipart/create"},
      {"POST", "/api/cloud-staging/st-1/dispatch-upload"},
      {"GET", "/api/cloud-staging/st-1"},
  };
  // The first answer has to name both "laptop" and "docs", or the source "laptop:docs/a.txt" would
  // not resolve. The third is the endpoint's description of the file, and the size in it is
  // changed by index further down.
  const std::vector<json> honest = {
      ok(json::array({{{"id", "s-1"},
                       {"name", "docs"},
                       {"endpointId", "ep-a"},
                       {"endpoint", {{"name", "laptop"}}}}})),
      ok({{"endpoint", {{"status", "online"}}}}),
      ok({{"success", true}, {"file", {{"type", "file"}, {"name", "a.txt"}, {"size", 10}}}}),
      ok({{"id", "st-1"}}),
      ok({{"uploadId", "u-1"}}),
      json{{"success", true}},
      ok({{"id", "st-1"}, {"status", "pending"}, {"fileName", "a.txt"}, {"fileSize", 10}}),
  };
  CommandMatch m;
  m.values = {{"source", "laptop:docs/a.txt"}};
  // With this flag publishing ends without waiting for the upload, so these rounds need no answer
  // for the parts listing.
  m.flags = {{"no-wait", 1}};
  LinkIo io;
  io.out = [](std::string_view) {};
  io.err = [](std::string_view) {};
  // Waiting takes no real time, so a poll loop runs through its rounds at once.
  io.sleep = [](std::chrono::milliseconds) {};
  // The step the cloud refuses (none: every answer is honest).
  for (std::size_t refused = 0; refused <= steps.size(); ++refused) {
    // The loop makes one round more than there are steps. When refused equals steps.size() no
    // index matches it, and the round runs with honest answers only.
    SCOPED_TRACE(refused < steps.size() ? steps[refused].second : "no refusal");
    ASSERT_TRUE(cloud_->reset());
    // The steps after the refused one are scripted too. A command that overlooked the refusal
    // would then carry on and either succeed or fail with another text, so it could not pass by
    // accident.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const json answer = i == refused
                              ? json{{"success", false}, {"error", "refused: " + steps[i].second}}
                              : honest[i];
      ASSERT_TRUE(cloud_->script(steps[i].first, steps[i].second,
                                 json::array({{{"status", 200}, {"json", answer}}})));
    }
    auto published = publish_share_link(ctx(), m, io);
    if (refused < steps.size()) {
      ASSERT_FALSE(published);
      // The reason contains the path of the refused step, so the match also proves which step the
      // error came from.
      EXPECT_EQ(published.error().message, "refused: " + steps[refused].second);
    } else {
      ASSERT_TRUE(published) << published.error().to_string();
      EXPECT_EQ((*published)["data"]["id"], "st-1");
    }
  }

  // The listing of uploaded parts, while a link's status is read and while publishing waits.
  const std::string list_parts = "/api/cloud-staging/st-1/multipart/list-parts";
  const json refusal = {{"success", false}, {"error", "refused: list-parts"}};
  // Unlike the pending record above, this one is uploading and names its upload, which is what
  // makes the status reading ask for the uploaded parts.
  const json uploading =
      ok({{"id", "st-1"}, {"status", "uploading"}, {"r2UploadId", "u-1"}, {"fileSize", 10}});
  for (const json& parts : {refusal, ok({{"parts", json::array()}})}) {
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script("GET", "/api/cloud-staging/st-1",
                               json::array({{{"status", 200}, {"json", uploading}}})));
    ASSERT_TRUE(
        cloud_->script("POST", list_parts, json::array({{{"status", 200}, {"json", parts}}})));
    auto status = fetch_share_link_status(ctx(), "st-1");
    // The loop runs once with the refusal and once with an empty list. An empty list is a valid
    // answer and counts as 0 parts done; a refused one must not be taken for it.
    if (parts == refusal) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, "refused: list-parts");
    } else {
      ASSERT_TRUE(status) << status.error().to_string();
      EXPECT_EQ((*status)["data"]["partsDone"], 0);
    }
  }
  ASSERT_TRUE(cloud_->reset());
  // Stops one short of the end, leaving out the link's status record. The run is expected to end
  // at the parts listing.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    ASSERT_TRUE(cloud_->script(steps[i].first, steps[i].second,
                               json::array({{{"status", 200}, {"json", honest[i]}}})));
  }
  ASSERT_TRUE(cloud_->script("POST", "/api/cloud-staging/st-1/dispatch-upload",
                             json::array({{{"status", 200}, {"json", {{"success", true}}}}})));
  ASSERT_TRUE(
      cloud_->script("POST", list_parts, json::array({{{"status", 200}, {"json", refusal}}})));
  CommandMatch waiting;
  // There is no "no-wait" here, so publishing goes on past the dispatch and asks for the uploaded
  // parts. The time limit is passed as text, as it would come from the command line.
  waiting.values = {{"source", "laptop:docs/a.txt"}, {"timeout-ms", "1000"}};
  auto waited = publish_share_link(ctx(), waiting, io);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "refused: list-parts");

  // The last step of an upload: completing an empty file, finalizing the listed parts.
  const json all_parts = ok({{"parts", json::array({{{"partNumber", 1}, {"size", 10}}})}});
  // Pairs a file size with the request that should end its upload: 0 bytes leads to "complete", 10
  // bytes to "finalize".
  struct Last {
    std::uint64_t size;
    std::string path;
  };
  for (const Last& last : {Last{0, "/api/cloud-staging/st-1/complete"},
                           Last{10, "/api/cloud-staging/st-1/finalize"}}) {
    for (const bool refuse : {true, false}) {
      SCOPED_TRACE(last.path + (refuse ? " refused" : " honest"));
      ASSERT_TRUE(cloud_->reset());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        json answer = honest[i];
        // Index 2 is the endpoint's description of the file. It is the one honest answer that
        // changes between the two sizes; the staging record still says 10, so the empty file can
        // be recognised only from here.
        if (i == 2) answer["data"]["file"]["size"] = last.size;
        ASSERT_TRUE(cloud_->script(steps[i].first, steps[i].second,
                                   json::array({{{"status", 200}, {"json", answer}}})));
      }
      // Lists a single part of 10 bytes, which covers the whole 10-byte file, so the upload counts
      // as finished on the first look.
      ASSERT_TRUE(cloud_->script("POST", list_parts,
                                 json::array({{{"status", 200}, {"json", all_parts}}})));
      // Only the path belonging to this size is scripted, and its refusal again comes with status
      // 200. The refused and the honest run differ in nothing but this answer.
      ASSERT_TRUE(cloud_->script(
          "POST", last.path,
          json::array({{{"status", 200},
                        {"json", refuse ? json{{"success", false}, {"error", "refused: last"}}
                                        : json{{"success", true}}}}})));
      auto finished = publish_share_link(ctx(), waiting, io);
      if (refuse) {
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().message, "refused: last");
      } else {
        ASSERT_TRUE(finished) << finished.error().to_string();
        EXPECT_EQ((*finished)["data"]["id"], "st-1");
      }
    }
  }
}

// Resolving "<endpoint>:<share>" for the file commands, listing an endpoint's shares and the
// copy wizard's lists: a list the cloud refuses with a successful status fails with the
// cloud's reason, not as a missing endpoint or share; the wizard takes its lists only from the
// answer's "data" (a bare list is no endpoint list, and no share list); honest lists resolve
// (the wizard, given "1" and an empty path, gets as far as asking for the path).
TEST_F(ExecutorCloudTest, ListsTheCloudRefusesCarryTheCloudsReason) {
  const auto ok = [](json data) { return json{{"success", true}, {"data", std::move(data)}}; };
  const json endpoints = ok(json::array(
      {{{"id", "ep-a"}, {"name", "laptop"}, {"status", "online"}, {"type", "desktop"}}}));
  const json shares = ok(json::array({{{"id", "s-1"}, {"name", "docs"}, {"endpointId", "ep-a"}}}));
  const auto refusal = [](std::string why) { return json{{"success", false}, {"error", why}}; };
  std::string out, err;
  CommandContext cmd;
  cmd.cloud = ctx();
  cmd.out = [&](std::string_view t) { out += t; };
  cmd.err = [&](std::string_view t) { err += t; };
  // The wizard asks questions, so the context claims a terminal while its input comes from a
  // string stream.
  cmd.stdin_terminal = true;
  struct Row {
    std::string what;
    json endpoints_answer;
    // Resolving and listing read one endpoint's shares, while the wizard reads the list of all
    // shares; a row scripts the path its command uses.
    std::string shares_path;
    json shares_answer;
    // For the wizard this also holds the error it reaches with honest lists: "Source path is
    // required" shows that both lists were accepted and the empty path was the thing that stopped
    // it.
    std::string refused;  // empty: resolves
  };
  const std::vector<Row> rows = {
      {"resolve", refusal("org suspended"), "/api/shares/endpoint/ep-a", shares, "org suspended"},
      {"resolve", endpoints, "/api/shares/endpoint/ep-a", refusal("shares locked"),
       "shares locked"},
      {"resolve", endpoints, "/api/shares/endpoint/ep-a", shares, ""},
      {"ls", refusal("org suspended"), "/api/shares/endpoint/ep-a", shares, "org suspended"},
      {"ls", endpoints, "/api/shares/endpoint/ep-a", refusal("shares locked"), "shares locked"},
      {"ls", endpoints, "/api/shares/endpoint/ep-a", shares, ""},
      {"wizard", refusal("org suspended"), "/api/shares", shares, "org suspended"},
      {"wizard", endpoints, "/api/shares", refusal("shares locked"), "shares locked"},
      {"wizard", endpoints["data"], "/api/shares", shares, "Failed to list endpoints"},
      {"wizard", endpoints, "/api/shares", shares["data"],
       "No shares on 'laptop'. Create one first."},
      {"wizard", endpoints, "/api/shares", shares, "Source path is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + " " + row.refused);
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script("GET", "/api/endpoints",
                               json::array({{{"status", 200}, {"json", row.endpoints_answer}}})));
    ASSERT_TRUE(cloud_->script("GET", row.shares_path,
                               json::array({{{"status", 200}, {"json", row.shares_answer}}})));
    out.clear();
    // Built anew for each row because reading uses it up. The context keeps only a pointer to it,
    // so that pointer must be set again before the next row runs a command.
    std::istringstream answers("1\n\n");
    cmd.in = &answers;
    // Starts as success so that the three kinds of command can share the check at the end.
    // Resolving returns a value instead of a plain result, so only its error is moved in here.
    Result<void> done = tarnbeck::ok();
    if (row.what == "resolve") {
      auto resolved = resolve_cloud_share(cmd, "laptop:docs/a.txt");
      if (resolved) {
        EXPECT_EQ(resolved->share_id, "s-1");
      } else {
        done = std::move(resolved).error();
      }
    } else if (row.what == "ls") {
      // A path of "laptop:" names no share, so the command lists the endpoint's shares.
      CommandMatch m;
      m.values = {{"path", "laptop:"}};
      done = run_ls(cmd, m);
      if (done) {
        // The size column is right-aligned to 8 characters, so "--" is printed after six spaces.
        // The whole output is compared, which is why it is cleared before each row.
        EXPECT_EQ(out, fmt::format("d {:>8}  docs\n", "--"));
      }
    } else {
      // Without any arguments the copy command starts the wizard.
      done = run_cp(cmd, CommandMatch{});
    }
    if (row.refused.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, row.refused);
    }
  }
}

// tarnbeck watch: a transfer list the cloud refuses with a successful status ends the command
// with the cloud's reason instead of showing "No active transfers."; an honest list is drawn.
// Each script ends with a server error so that the endless loop stops on the old form too.
TEST_F(ExecutorCloudTest, WatchEndsOnATransferListTheCloudRefuses) {
  std::string err;
  CommandContext cmd;
  cmd.cloud = ctx();
  cmd.out = [](std::string_view) {};
  // The screen is drawn through this sink and not through out, so both the drawn list and the
  // absent "No active transfers." are looked for here.
  cmd.err = [&](std::string_view t) { err += t; };
  // Served as the second answer in every row. In the honest row it is what ends the watch after
  // the list has been drawn once.
  const json stop = {{"status", 500}, {"json", {{"error", "stopped"}}}};
  const json honest = {
      {"success", true},
      {"data", json::array({{{"id", "t-1"}, {"status", "pending"}, {"fileName", "a.txt"}}})}};
  struct Row {
    json first;
    std::string error;
    std::string shown;  // text the screen holds, empty: no screen drawn
  };
  // A refusal without an "error" field still has to end the command, with "Unknown error" as its
  // reason. The honest row ends on the 500 instead, so all three rows return an error and only its
  // text tells them apart.
  const std::vector<Row> rows = {
      {{{"success", false}, {"error", "org suspended"}}, "org suspended", ""},
      {{{"success", false}}, "Unknown error", ""},
      {honest, "API error (500): stopped", "a.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script("GET", "/api/transfers",
                               json::array({{{"status", 200}, {"json", row.first}}, stop})));
    // Emptied per row so that text drawn earlier can't satisfy or break the searches below.
    err.clear();
    Result<void> done = run_watch(cmd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, row.error);
    EXPECT_EQ(err.find("No active transfers."), std::string::npos) << err;
    if (!row.shown.empty()) {
      EXPECT_NE(err.find(row.shown), std::string::npos) << err;
    }
  }
}

// `link list`/`delete` and the sync pair commands: an answer the cloud refuses with a successful
// status fails with the cloud's reason (it was rendered as the result and the command
// succeeded); honest answers are rendered.
TEST_F(ExecutorCloudTest, LinkAndSyncCommandsTheCloudRefusesCarryTheCloudsReason) {
  const json refusal = {{"success", false}, {"error", "org suspended"}};
  const json honest = {{"success", true}, {"data", json::array()}};
  // Counts render calls through a reference shared by both command groups. It is set back to 0 for
  // each row, so 1 means the answer was shown exactly once and 0 means a refusal was never shown
  // as a result.
  int rendered = 0;
  auto render = [&](const json&, const std::vector<std::string>&) { ++rendered; };
  auto quiet = [](std::string_view) {};
  LinkIo link_io;
  link_io.out = link_io.err = quiet;
  link_io.render = render;
  SyncIo sync_io;
  sync_io.out = sync_io.err = quiet;
  sync_io.render = render;
  struct Row {
    std::string command;
    std::string sub;
    std::string method;
    std::string path;
    json answer;
    std::string refused;  // empty: rendered
  };
  // The accepted deletes answer with "success" alone and no "data". They must still be rendered,
  // so a missing payload is not a refusal.
  const std::vector<Row> rows = {
      {"link", "list", "GET", "/api/cloud-staging", refusal, "org suspended"},
      {"link", "list", "GET", "/api/cloud-staging", honest, ""},
      {"link", "delete", "DELETE", "/api/cloud-staging/st-1", refusal, "org suspended"},
      {"link",
       "delete",
       "DELETE",
       "/api/cloud-staging/st-1",
       {{"success", false}},
       "Unknown error"},
      {"link", "delete", "DELETE", "/api/cloud-staging/st-1", {{"success", true}}, ""},
      {"sync", "list", "GET", "/api/sync/pairs", refusal, "org suspended"},
      {"sync", "list", "GET", "/api/sync/pairs", honest, ""},
      {"sync", "runs", "GET", "/api/sync/pairs/st-1/runs", refusal, "org suspended"},
      {"sync",
       "trigger",
       "POST",
       "/api/sync/pairs/st-1/trigger",
       {{"success", false}},
       "Unknown error"},
      {"sync", "update", "PATCH", "/api/sync/pairs/st-1", refusal, "org suspended"},
      {"sync", "delete", "DELETE", "/api/sync/pairs/st-1", refusal, "org suspended"},
      {"sync", "delete", "DELETE", "/api/sync/pairs/st-1", {{"success", true}}, ""},
  };
  const CommandMatch sync;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.sub + " " + row.answer.dump());
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script(row.method, row.path,
                               json::array({{{"status", 200}, {"json", row.answer}}})));
    CommandMatch sub;
    sub.name = row.sub;
    // The lists take no id. All other subcommands get st-1, which stands for a link in one group
    // and a sync pair in the other and has to match the scripted path.
    if (row.sub != "list") sub.values = {{"id", "st-1"}};
    // Has to follow the assignment above, which replaces the whole map and would drop the name
    // again.
    if (row.sub == "update") sub.values["name"] = "renamed";
    // The delete commands get the "yes" flag up front, since nothing here supplies an answer to a
    // question.
    if (row.sub == "delete") sub.flags = {{"yes", 1}};
    rendered = 0;
    // Both groups return the same result type, so one set of checks serves every row. The link
    // command takes its subcommand alone; the sync command also takes the outer match, which is
    // empty here.
    Result<void> done = row.command == "link" ? run_link_command(ctx(), &sub, link_io)
                                              : run_sync_command(ctx(), sync, &sub, sync_io);
    if (row.refused.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(rendered, 1);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, row.refused);
      EXPECT_EQ(rendered, 0);
    }
  }
}

TEST_F(ExecutorCloudTest, LockedEndpointRequestIsSignedOnce) {
  refuse("POST", "/api/endpoints/ep-7/request",
         {{"error", "locked"}, {"code", "ENDPOINT_LOCK_REQUIRED"}});
  const json request = {{"action", "list"}, {"shareId", "s"}, {"path", ""}};
  auto answer = call_endpoint_rpc(ctx(), "ep-7", "/tarnbeck/browse/1.0.0", request);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["data"]["verified"], true);
  auto sent = requests("/api/endpoints/ep-7/request");
  ASSERT_EQ(sent.size(), 2u);
  // The first request must go out without a signature; it is added only after the endpoint is
  // reported as locked.
  EXPECT_FALSE(json::parse(sent[0]["body"].get<std::string>()).contains("epkAuth"));

  // Another code never leads to signing here.
  ASSERT_TRUE(cloud_->reset());
  refuse("POST", "/api/endpoints/ep-7/request",
         {{"error", "task"}, {"code", "EPK_TASK_AUTH_REQUIRED"}, {"epkTask", challenge("x")}});
  // The context has a key and the refusal includes a challenge, so it is the code alone that keeps
  // this call from signing. The count of 1 confirms that nothing was sent again.
  auto other = call_endpoint_rpc(ctx(), "ep-7", "/tarnbeck/browse/1.0.0", request);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "API error (403): task");
  EXPECT_EQ(requests("/api/endpoints/ep-7/request").size(), 1u);
}

TEST_F(ExecutorCloudTest, EndpointRenameSaysWhetherTheCloudTookTheName) {
  // A paired machine's new name is also sent to the cloud; the line after "Set ..." says whether
  // the cloud took it. A 200 answer whose envelope refuses did not take it.
  struct Row {
    json answer;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{{"success", true}, {"data", {{"id", "ep-1"}, {"name", "nc-c"}}}},
       "Renamed endpoint ep-1 on the cloud.\n"},
      {{{"success", false}, {"error", "name already in use"}},
       "warning: the cloud did not take the new name (name already in use); the agent takes "
       "the cloud's name again when it next starts.\n"},
      {{{"success", false}},
       "warning: the cloud did not take the new name (Unknown error); the agent takes the "
       "cloud's name again when it next starts.\n"},
  };
  // The command succeeds in every row: a name the cloud refuses becomes a warning after the "Set"
  // line, not an error.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->script("PATCH", "/api/endpoints/ep-1",
                               json::array({{{"status", 200}, {"json", row.answer}}})));
    // The order matters. ctx() writes a config.toml with a user token, and the next statement
    // replaces that file with one holding an endpoint id and token. The other way round, the
    // machine would no longer look paired.
    config::LocationContext where = ctx(false);
    std::ofstream(dir_.path() / ".config" / "tarnbeck" / "config.toml")
        << "endpoint_id = \"ep-1\"\nendpoint_token = \"tok\"\nendpoint_name = \"boxa\"\n";
    CommandMatch sub;
    sub.name = "set";
    sub.values = {{"key", "endpoint_name"}, {"value", "nc-c"}};
    auto said = run_config_command(&sub, where, [] {
      return Result<std::optional<std::string>>(std::optional<std::string>());
    });
    ASSERT_TRUE(said) << said.error().to_string();
    // The whole text is compared, so the local change must be reported first and exactly one line
    // about the cloud must follow.
    EXPECT_EQ(*said, "Set endpoint_name = nc-c\n" + row.line);
    // One request for each outcome: a refused name is not tried again.
    EXPECT_EQ(requests("/api/endpoints/ep-1").size(), 1u);
  }
}

TEST_F(ExecutorCloudTest, BrowseAndCredentialHeaders) {
  // There are two envelopes here, the cloud's outer one and the endpoint's own answer inside
  // "data"; the files are in the inner one.
  const json listing = {{"success", true},
                        {"data", {{"success", true}, {"files", {{{"name", "a"}, {"size", 3}}}}}}};
  ASSERT_TRUE(cloud_->script("POST", "/api/endpoints/ep-1/request",
                             json::array({{{"status", 200}, {"json", listing}}})));
  auto entries = browse_remote_share(ctx(), "ep-1", "s-1", "docs");
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  // The listed file names no type, and the entry is expected to hold false for it along with the
  // size of 3.
  EXPECT_EQ((*entries)[0], (RemoteFileEntry{"a", false, 3}));
  auto body = json::parse(requests("/api/endpoints/ep-1/request")[0]["body"].get<std::string>());
  // Compares the full body, so any additional field, such as a signature nobody asked for, would
  // fail the test.
  EXPECT_EQ(body, (json{{"protocol", "/tarnbeck/browse/1.0.0"},
                        {"request", {{"action", "list"}, {"shareId", "s-1"}, {"path", "docs"}}}}));

  ASSERT_TRUE(cloud_->reset());
  // The form of the token picks the header: "eyJ.a" goes out as a bearer token, "ey" as the
  // endpoint token, and no token sends neither header. The second value shows that "ey" alone is
  // not enough to count as a bearer token.
  for (const auto& token : {std::optional<std::string>("eyJ.a"), std::optional<std::string>("ey"),
                            std::optional<std::string>()}) {
    // The base URL is given a trailing slash on purpose. The requests must still be found under
    // "/api/widgets", which a doubled slash would prevent.
    auto client = new_cli_client(cloud_->base_url() + "/", token);
    ASSERT_TRUE(send_cli_request(client, "get", "/api/widgets", std::nullopt));
  }
  auto sent = requests("/api/widgets");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer eyJ.a");
  EXPECT_FALSE(sent[0]["headers"].contains("x-endpoint-token"));
  EXPECT_EQ(sent[1]["headers"]["x-endpoint-token"], "ey");
  EXPECT_FALSE(sent[2]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[2]["headers"].contains("x-endpoint-token"));
  EXPECT_TRUE(sent[0]["headers"]["user-agent"].get<std::string>().starts_with("tarnbeck-cli/"));
  EXPECT_FALSE(sent[0]["headers"].contains("content-type"));
  // A request without a body carries no content type, whatever its method.
  ASSERT_TRUE(cloud_->reset());
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto client = new_cli_client(cloud_->base_url(), std::nullopt);
    ASSERT_TRUE(send_cli_request(client, method, "/api/widgets", std::nullopt)) << method;
  }
  for (const auto& request : requests("/api/widgets")) {
    EXPECT_FALSE(request["headers"].contains("content-type")) << request.dump();
  }
  // Checked after the loop because a loop over an empty list would pass without looking at
  // anything.
  EXPECT_EQ(requests("/api/widgets").size(), 4u);
  // A body keeps the method it is sent with, GET and DELETE included.
  ASSERT_TRUE(cloud_->reset());
  // The first method is in lower case and is expected to arrive as "GET".
  for (const char* method : {"get", "DELETE", "PATCH"}) {
    auto client = new_cli_client(cloud_->base_url(), std::nullopt);
    ASSERT_TRUE(send_cli_request(client, method, "/api/widgets", json{{"a", 1}})) << method;
  }
  auto with_body = requests("/api/widgets");
  ASSERT_EQ(with_body.size(), 3u);
  for (std::size_t i = 0; i < with_body.size(); ++i) {
    // The expected methods are in the order in which they were sent, so the index ties each
    // journal entry to its request.
    EXPECT_EQ(with_body[i]["method"], (std::array<const char*, 3>{"GET", "DELETE", "PATCH"}[i]));
    EXPECT_EQ(with_body[i]["body"], "{\"a\":1}");
    EXPECT_EQ(with_body[i]["headers"]["content-type"], "application/json");
  }

  // An empty 204 answer and an HTML page both become the synthetic body with their status.
  ASSERT_TRUE(cloud_->script("GET", "/api/widgets",
                             json::array({{{"status", 204}, {"body", ""}},
                                          {{"status", 502}, {"body", "<html>bad</html>"}}})));
  auto client = new_cli_client(cloud_->base_url(), std::nullopt);
  // Uses the first of the two queued answers, the empty one; the HTML page is left for the second
  // call.
  auto empty = send_cli_request(client, "GET", "/api/widgets", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  // The synthetic body says success is false even for a 204, so a caller that treats an empty
  // answer as fine has to look at the status as well.
  EXPECT_EQ(empty->body, (json{{"success", false}, {"error", "Failed to parse response"}}));
  auto html = send_cli_request(client, "GET", "/api/widgets", std::nullopt);
  ASSERT_TRUE(html);
  // Sending does not fail for an unreadable page. The error appears only when the status and the
  // synthetic body are checked together.
  EXPECT_EQ(check_api_response(html->status, html->body).error().message,
            "API error (502): Failed to parse response");

  // An answer whose body breaks off keeps its status, with the synthetic body.
  ASSERT_TRUE(cloud_->script(
      "GET", "/api/widgets",
      json::array(
          {{{"status", 201}, {"json", {{"data", std::string(4096, 'x')}}}, {"drop_after", 10}}})));
  // The JSON is over 4096 bytes long and breaks off early, so it can't be parsed. The call still
  // returns a result and not a transport error, because the status had already arrived.
  auto cut = send_cli_request(client, "GET", "/api/widgets", std::nullopt);
  ASSERT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ(cut->status, 201);
  EXPECT_EQ(cut->body, (json{{"success", false}, {"error", "Failed to parse response"}}));
}

}  // namespace
}  // namespace tarnbeck::cli
