// The reports that end an object-store receive, against the cloud stand-in with scripted
// faults: the completion report's attempts, waits and lines, the failure report's members, and
// the background resend of the duration report.
#include "core/objectstore/receive_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/version.h"
#include "core/cloud/test_support.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/test_support.h"
#include "core/objectstore/transfer_state.h"
#include "testing/log_capture.h"

namespace tarnbeck::objectstore {
namespace {

using namespace std::chrono_literals;
using cloud::testing::StandInTest;
using testkit::run_sync;
using ms = std::chrono::milliseconds;

// The scripted answers fail at different levels: an HTTP error, a dropped connection, a success
// without data, and a 200 whose body says no. The level decides how the completion report treats
// them: a drop is a failed request with or without a claim, while a 200 refusal is accepted when
// there is no claim.
const nlohmann::json kBusy = {{"status", 503}, {"json", {{"success", false}, {"error", "busy"}}}};
const nlohmann::json kDrop = {{"drop", true}};
const nlohmann::json kNoData = {{"status", 200}, {"json", {{"success", true}}}};
const nlohmann::json kRefused = {{"status", 200},
                                 {"json", {{"success", false}, {"error", "row is not ready"}}}};

// Records the wait and finishes at once. The parameters are copied into the coroutine's frame, so
// only the vector behind the pointer has to outlive the call.
boost::asio::awaitable<void> note_wait(std::vector<config::Nanos>* seen, config::Nanos d) {
  seen->push_back(d);
  co_return;
}

class ReceiveReportTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }

  // Creates the cloud's row for the transfer, which the status PATCH then addresses. A failed
  // ASSERT here ends only this helper, and the test body runs on.
  void record(const std::string& tid) {
    auto r = cloud().request("POST", "/api/transfers/p2p/record",
                             nlohmann::json{{"transferId", tid}, {"fileName", "f.bin"}}.dump());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void fail_status_patches(const std::string& tid, const nlohmann::json& steps) {
    if (steps.empty()) return;
    ASSERT_TRUE(cloud().script("PATCH", "/api/transfers/" + tid + "/status", steps));
  }

  // The HTTP client, the secret and the pool are left empty, since these tests transfer no chunks.
  // The manual timing lets the full 202 s of completion waits pass at once.
  R2ReceiveContext context(bool claimed) {
    auto lookup = config::env_from_map({});
    return R2ReceiveContext{api_,
                            nullptr,
                            std::nullopt,
                            claimed,
                            testing::manual_receive_timing(timing_),
                            lookup,
                            InflightInputs{lookup, 8ULL << 30},
                            nullptr};
  }

  // The bodies of the status PATCHes sent for |tid|, oldest first.
  std::vector<nlohmann::json> status_bodies(const std::string& tid) {
    std::vector<nlohmann::json> out;
    for (auto& e : requests()) {
      // An entry without a method or path takes the empty default and is passed over.
      if (e.value("method", "") != "PATCH" ||
          e.value("path", "") != "/api/transfers/" + tid + "/status") {
        continue;
      }
      // Parsing with exceptions off turns a malformed body into a discarded value that stays in
      // the list, so the attempt is still counted and the comparison of bodies fails instead of
      // the parse throwing.
      out.push_back(nlohmann::json::parse(e.value("body", "{}"), nullptr, false));
    }
    return out;
  }

  // Only a starting value to make the member valid; SetUp replaces it before a test runs.
  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  testing::ManualTiming timing_;
};

// The receive claim: the status change to "transferring" and what its answer says.
TEST_F(ReceiveReportTest, ClaimReadsTheAnswer) {
  struct Case {
    const char* name;
    nlohmann::json answer;        // the scripted answer to the status PATCH
    std::optional<bool> claimed;  // claimed (true), closed (false), or an error
    std::string error;            // the error's text (its beginning for a dropped connection)
  };
  // Wraps the given data in a successful 200 answer, so the cases below differ only in what the
  // data says.
  auto ok_with = [](nlohmann::json data) {
    return nlohmann::json{{"status", 200}, {"json", {{"success", true}, {"data", data}}}};
  };
  // Either a true receiveClaimed or the status "transferring" is enough for a claim: the first
  // case is claimed although its status is "completed", and the third although its flag is false.
  // The four final statuses close the claim. Any other status, or none that can be read as text,
  // is an error.
  const std::vector<Case> cases{
      {"receiveClaimed", ok_with({{"receiveClaimed", true}, {"status", "completed"}}), true, ""},
      {"transferring", ok_with({{"status", "transferring"}}), true, ""},
      {"claimed false", ok_with({{"receiveClaimed", false}, {"status", "transferring"}}), true, ""},
      {"failed", ok_with({{"status", "failed"}}), false, ""},
      {"expired", ok_with({{"status", "expired"}}), false, ""},
      {"completed", ok_with({{"status", "completed"}}), false, ""},
      {"cancelled", ok_with({{"status", "cancelled"}}), false, ""},
      {"ready", ok_with({{"status", "ready"}}), std::nullopt,
       "R2 receive claim left transfer t-claim in ready"},
      {"no status", ok_with(nlohmann::json::object()), std::nullopt,
       "R2 receive claim for transfer t-claim returned no status"},
      {"status not text", ok_with({{"status", 3}}), std::nullopt,
       "R2 receive claim for transfer t-claim returned no status"},
      {"data not an object", ok_with("transferring"), std::nullopt,
       "R2 receive claim for transfer t-claim returned no status"},
      {"success without data", kNoData, std::nullopt,
       "R2 receive claim for transfer t-claim returned no status"},
      {"refused", kRefused, std::nullopt, "Failed to claim R2 receive: row is not ready"},
      {"dropped", kDrop, std::nullopt, "Failed to claim R2 receive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one transfer id, so the row and the script of the previous case have to go
    // before the row is made again.
    ASSERT_TRUE(cloud().reset());
    record("t-claim");
    fail_status_patches("t-claim", nlohmann::json::array({c.answer}));
    auto got = run_sync(claim_r2_receive(context(true), "t-claim"));
    // This tests whether a value is present, not whether it is true: a closed claim holds false
    // and still belongs in this branch, while nullopt stands for an error.
    if (c.claimed) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.claimed ? ClaimOutcome::kClaimed : ClaimOutcome::kClosed);
    } else {
      ASSERT_FALSE(got);
      // A search backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
      // What follows the prefix for a dropped connection comes from the transport, so its wording
      // is not pinned.
      if (std::string_view(c.name) != "dropped") {
        EXPECT_EQ(got.error(), c.error);
      }
    }
    const auto bodies = status_bodies("t-claim");
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.front().value("status", ""), "transferring");
  }
}

// The completion report after a download: repeated while the request fails or, for a claimed
// receive, while the answer is not a success with data; waits 2, 5, 15, 60 and 120 s between
// the six attempts; warns per failed attempt, notes a late success and gives up with an error.
TEST_F(ReceiveReportTest, CompletionIsRepeatedUntilTheCloudTakesIt) {
  struct Case {
    const char* name;
    bool claimed;
    nlohmann::json failures;  // the first answers to the status PATCH
    std::size_t attempts;
    std::vector<ms> waits;
    const char* warning;  // the warn line's verb, or nullptr
    bool late_success;
    bool gave_up;
  };
  // The waits fall between attempts, so six attempts take five of them.
  const std::vector<ms> all_waits{2000ms, 5000ms, 15000ms, 60000ms, 120000ms};
  const std::vector<Case> cases{
      {"first", false, nlohmann::json::array(), 1, {}, nullptr, false, false},
      {"first-claimed", true, nlohmann::json::array(), 1, {}, nullptr, false, false},
      {"dropped-twice", false, {kDrop, kDrop}, 3, {2000ms, 5000ms}, "failed", true, false},
      {"refused-twice", true, {kBusy, kBusy}, 3, {2000ms, 5000ms}, "was rejected", true, false},
      {"no-data-claimed", true, {kNoData}, 2, {2000ms}, "was rejected", true, false},
      // Without a claim any answer counts.
      {"refused-unclaimed", false, {kRefused}, 1, {}, nullptr, false, false},
      {"refused-six",
       true,
       {kBusy, kBusy, kBusy, kBusy, kBusy, kBusy},
       6,
       all_waits,
       "was rejected",
       false,
       true},
      {"dropped-six",
       false,
       {kDrop, kDrop, kDrop, kDrop, kDrop, kDrop},
       6,
       all_waits,
       "failed",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    // The timing belongs to the fixture and not to the case, so without this the waits of earlier
    // cases would be compared too.
    timing_.sleeps.clear();
    const std::string tid = std::string("t-done-") + c.name;
    record(tid);
    fail_status_patches(tid, c.failures);
    // Made anew for each case and before the receive is settled, so that it sees just the lines of
    // this case.
    testkit::LogCapture log;
    R2ReceiveContext ctx = context(c.claimed);
    Expected<ReceiveDone, std::string> done(ReceiveDone{"", 7});
    // kCompleted is expected in every case, including those in which the report gives up.
    EXPECT_EQ(run_sync(settle_receive(ctx, tid, "Transfer", "r2_receive_file", std::move(done))),
              FileReceiveOutcome::kCompleted);

    const auto bodies = status_bodies(tid);
    ASSERT_EQ(bodies.size(), c.attempts);
    for (const auto& body : bodies) {
      // Each repeat must carry the same body, with the chunk count 7 that was handed in above.
      EXPECT_EQ(body, (nlohmann::json{{"status", "completed"}, {"completedChunks", 7}}));
    }
    EXPECT_EQ(timing_.taken(), c.waits);

    // Gathers the warnings and the late success line together, as both begin this way; the
    // giving-up line begins differently and is checked on its own.
    const auto warnings = log.matching("[R2] Completed PATCH for " + tid + " ");
    std::size_t failed_lines = 0;
    // A null warning ends the loop at once: refused-unclaimed scripts a refusal but must log no
    // warning for it.
    for (std::size_t n = 1; n <= c.failures.size() && n <= 6 && c.warning; ++n) {
      const auto line = log.matching(
          fmt::format("[R2] Completed PATCH for {} {} (attempt {}): ", tid, c.warning, n));
      ASSERT_EQ(line.size(), 1u) << "attempt " << n;
      EXPECT_NE(line[0].find(" WARN"), std::string::npos) << line[0];
      ++failed_lines;
    }
    // For the cases with one attempt this looks for a success on attempt 1, which must not be
    // logged.
    const auto late = log.matching(
        fmt::format("[R2] Completed PATCH for {} succeeded on attempt {}", tid, c.attempts));
    EXPECT_EQ(late.size(), c.late_success ? 1u : 0u);
    if (!late.empty()) {
      EXPECT_NE(late[0].find(" INFO"), std::string::npos) << late[0];
    }
    // Closes the gap left by the separate searches: no further line with this beginning may exist.
    // For dropped-twice that is 2 + 1 = 3 lines, for refused-six 6 + 0.
    EXPECT_EQ(warnings.size(), failed_lines + late.size());

    const auto gave_up = log.matching("[R2] Could not report completion for " + tid +
                                      " \u2014 cloud row stays 'ready' and pending-r2 may "
                                      "re-dispatch a re-download");
    EXPECT_EQ(gave_up.size(), c.gave_up ? 1u : 0u);
    if (!gave_up.empty()) {
      EXPECT_NE(gave_up[0].find("ERROR"), std::string::npos) << gave_up[0];
    }
  }
}

// A failed receive is reported once with what the cloud classifies by: category,
// recoverability, the shortened last error, the agent's version and platform; a presigned URL
// in the error never leaves the agent.
TEST_F(ReceiveReportTest, FailureReportCarriesTheClassification) {
  struct Case {
    const char* name;
    std::string error;
    std::string message;  // what "errorMessage" carries
    const char* category;
    bool recoverable;
    std::string last_error;
  };
  const std::string url = "https://store.test/o/c3?X-Amz-Signature=deadbeef&X-Amz-Date=1";
  const std::string shown = "https://store.test/o/c3?<redacted>";
  const std::string long_text(600, 'q');
  // The first case loses its query string in both texts. The last shows that only lastError is
  // shortened: errorMessage keeps all 600 characters, while lastError holds 512 and the three
  // dots, 515 in all.
  const std::vector<Case> cases{
      {"signed-url", "Chunk 3 HTTP 403 Forbidden from " + url,
       "Chunk 3 HTTP 403 Forbidden from " + shown, "permission", true,
       "Chunk 3 HTTP 403 Forbidden from " + shown},
      {"disk-full", "[disk_full] Failed to pre-allocate file: No space left on device",
       "[disk_full] Failed to pre-allocate file: No space left on device", "unknown", false,
       "[disk_full] Failed to pre-allocate file: No space left on device"},
      {"long", long_text, long_text, "unknown", true, std::string(512, 'q') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    const std::string tid = std::string("t-fail-") + c.name;
    record(tid);
    // The receive counts as claimed, yet a single failure report is expected, unlike the repeated
    // completion report.
    R2ReceiveContext ctx = context(true);
    Expected<ReceiveDone, std::string> failed = std::unexpected(c.error);
    EXPECT_EQ(run_sync(settle_receive(ctx, tid, "Transfer", "r2_receive_file", std::move(failed))),
              FileReceiveOutcome::kFailed);
    const auto bodies = status_bodies(tid);
    ASSERT_EQ(bodies.size(), 1u);
    // Comparing the whole object also catches a member too many or one left out. The expected
    // platform ties this test to a Linux build.
    EXPECT_EQ(bodies[0], (nlohmann::json{{"status", "failed"},
                                         {"errorMessage", c.message},
                                         {"failurePhase", "r2_receive_file"},
                                         {"rootCauseCategory", c.category},
                                         {"side", "receiver"},
                                         {"transport", "r2"},
                                         {"recoverable", c.recoverable},
                                         {"lastError", c.last_error},
                                         {"agentVersion", std::string(agent_version())},
                                         {"platform", "linux"}}));
  }
}

// The duration report's background resend: four attempts at most, the first at once, then a
// jittered 2, 5 and 15 s; it stops at the first success with data.
TEST_F(ReceiveReportTest, DurationReportResendWaitsTwoFiveFifteen) {
  struct Case {
    const char* name;
    nlohmann::json failures;
    std::size_t attempts;
    bool delivered;
  };
  // The last case scripts five failures although four are the limit, so a fifth attempt would show
  // up in the count of bodies.
  const std::vector<Case> cases{
      {"first", nlohmann::json::array(), 1, true},
      {"two-failures", {kBusy, kDrop}, 3, true},
      {"no-data", {kNoData}, 2, true},
      {"never", {kBusy, kBusy, kBusy, kBusy, kBusy}, 4, false},
  };
  // Upper bounds, not exact waits: the check below accepts half the bound up to the bound, so 1 to
  // 2 s, then 2.5 to 5 s, then 7.5 to 15 s.
  const std::vector<config::Nanos> bounds{2s, 5s, 15s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    const std::string tid = std::string("t-metrics-") + c.name;
    record(tid);
    fail_status_patches(tid, c.failures);
    std::vector<config::Nanos> waits;
    std::vector<config::Nanos>* seen = &waits;
    // The lambda is no coroutine itself; it passes its pointer on by value, so the running wait
    // does not depend on the lambda's captures.
    config::SleepFn sleep = [seen](config::Nanos d) { return note_wait(seen, d); };
    // The three numbers differ, so swapped arguments would show in the body: 1234 is the duration,
    // 4096 the file size and 2 the chunk count.
    auto sent = run_sync(resend_download_metrics(api_, tid, 1234, 4096, 2, std::move(sleep)));
    EXPECT_EQ(sent.has_value(), c.delivered);
    const auto bodies = status_bodies(tid);
    ASSERT_EQ(bodies.size(), c.attempts);
    for (const auto& body : bodies) {
      EXPECT_EQ(body, (nlohmann::json{
                          {"fileSize", 4096}, {"totalChunks", 2}, {"transferDurationMs", 1234}}));
    }
    // No wait follows the last attempt, whether it succeeded or not. Attempts is at least 1 in
    // each case, so the subtraction cannot wrap.
    ASSERT_EQ(waits.size(), c.attempts - 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], bounds[i] / 2) << i;
      EXPECT_LE(waits[i], bounds[i]) << i;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore
