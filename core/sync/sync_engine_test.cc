#include "core/sync/sync_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/base/async/spawn.h"
#include "core/sync/engine/activity_tracker.h"
#include "testing/cloud_stand_in.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The target share follows from the id ("p1" gives "share-p1"), so pairs with different ids differ
// in their target even when they share a source. Without a schedule the pair is one that a file
// change in its source share names.
SyncPairConfig pair_of(std::string id, std::string source_share,
                       std::optional<std::uint32_t> schedule = std::nullopt) {
  SyncPairConfig p;
  p.id = std::move(id);
  p.direction = "push";
  p.source_share_id = std::move(source_share);
  p.target_endpoint_id = "ep-b";
  p.target_share_id = "share-" + p.id;
  p.schedule_secs = schedule;
  return p;
}

TEST(SyncEngineRulesTest, PairConcurrencyComesFromTheEnvironment) {
  // A number outside 1 to 4 falls back to 2 and is not clamped: "5" gives 2, not 4. A leading plus
  // is accepted, while a space on either side is not trimmed and spoils the value.
  // 18446744073709551617 is 2^64 + 1, which would wrap to a valid 1 in 64-bit arithmetic, so the
  // expected 2 shows that overflow is caught.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {"4", 4},
      {"+3", 3},
      {" 3", 2},
      {"3 ", 2},
      {"5", 2},
      {"0", 2},
      {"1", 1},
      {"", 2},
      {"x", 2},
      {"+", 2},
      {"18446744073709551617", 2},
      {"\xff", 2},
      {std::nullopt, 2}};
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An unset variable leaves its key out of the map, which is a different input from a key with
    // an unusable value.
    if (value) vars["TARNBECK_SYNC_PAIR_CONCURRENCY"] = *value;
    EXPECT_EQ(pair_concurrency_from(config::env_from_map(vars)), want) << value.value_or("<unset>");
  }
}

TEST(SyncEngineRulesTest, LockKeysPutTheLocalShareFirst) {
  auto p = pair_of("p1", "zz-share");
  // "aa" sorts before "zz-share", so ordering the keys by the bare ids would put the remote one
  // first.
  p.target_endpoint_id = "aa";
  EXPECT_EQ(resource_lock_keys(p),
            (std::vector<std::string>{"local:zz-share", "remote:aa:share-p1"}));
}

TEST(SyncEngineRulesTest, BatchesMergeTriggersPerPairByPriority) {
  // p1, p2 and p3 share the source s1, but p3 has a schedule, so FileChanged{"s1"} is expected to
  // name just p1 and p2.
  const std::vector<SyncPairConfig> pairs = {pair_of("p1", "s1"), pair_of("p2", "s1"),
                                             pair_of("p3", "s1", 60), pair_of("p4", "s4")};
  PairRetryState retries;
  // A failed run of p4 gives it a current retry generation.
  const auto plan =
      retries.record_pair_failure("p4", SyncRunResult(std::string("connection refused")));
  // The cases below dereference the plan for its generation, so the test has to stop here if the
  // failure text earned no retry.
  ASSERT_TRUE(plan);
  // The order in want matters: a pair keeps the place where the batch first named it, and a later
  // trigger of higher priority changes its reason in place. In the second case the file change
  // names p1 and p2, the retry adds p4, and Manual{"p2"} then turns p2 to "manual" without moving
  // it behind p4.
  struct Case {
    std::vector<SyncTrigger> batch;
    std::vector<BacklogEntry> want;
  };
  const std::vector<Case> cases = {
      // One run per pair, named by the highest priority; a share names its unscheduled pairs.
      {{Manual{"p1"}, FileChanged{"s1"}}, {{"p1", "manual"}, {"p2", "file_changed"}}},
      {{FileChanged{"s1"}, ConnectivityRetry{"p4", plan->generation}, Manual{"p2"}},
       {{"p1", "file_changed"}, {"p2", "manual"}, {"p4", "connectivity_retry"}}},
      {{FileChanged{"s4"}, ConnectivityRetry{"p4", plan->generation}},
       {{"p4", "connectivity_retry"}}},
      {{Scheduled{"p3"}, FileChanged{"s1"}, Scheduled{"p3"}},
       {{"p3", "scheduled"}, {"p1", "file_changed"}, {"p2", "file_changed"}}},
      // A stale generation, or a pair without retry entry, is dropped.
      {{ConnectivityRetry{"p4", plan->generation + 1}, ConnectivityRetry{"p1", plan->generation}},
       {}},
      // Unknown pairs are named here and dropped when jobs are built.
      {{Manual{"gone"}}, {{"gone", "manual"}}},
  };
  // All cases share one retry state, and the third uses p4's generation again after the second, so
  // taking in a batch must leave the retry entry current.
  for (const auto& c : cases) EXPECT_EQ(take_in_batch(c.batch, pairs, retries), c.want);
}

TEST(SyncEngineRulesTest, RunReportsFollowTheOutcome) {
  PairRunResult run;
  run.job.pair = pair_of("p1", "s1");
  // Generation 0 stands for no request: the report below is expected to carry no
  // request_generation, while 9 further down is passed on.
  run.job.pair.sync_request_generation = 0;
  run.job.trigger = "file_changed";
  run.run_id = "r1";
  // The start has a fraction of 250 ms and the end is a whole second. The expected texts differ
  // accordingly: ".250" is printed for the first, and no fraction at all for the second.
  run.started_at = WallTime(std::chrono::milliseconds(1'700'000'000'250));
  const WallTime done = WallTime(std::chrono::seconds(1'700'000'001));
  run.result = SyncRunOutcome{};
  // A clean file-change run that moved nothing is not reported; with another trigger it is.
  EXPECT_EQ(run_report_of(run, done), std::nullopt);
  run.job.trigger = "manual";
  auto report = run_report_of(run, done);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, "completed");
  EXPECT_EQ(report->started_at, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(report->completed_at, "2023-11-14T22:13:21+00:00");
  EXPECT_EQ(report->error_message, std::nullopt);
  EXPECT_EQ(report->request_generation, std::nullopt);
  EXPECT_EQ(report->run_id, "r1");

  // An outcome with failures: counters kept, the summary as the error.
  SyncRunOutcome failed;
  // Five messages are held but seven failures were counted. The summary therefore starts with 7,
  // lists the five and ends in an ellipsis for the two that have no text.
  failed.errors = {"a", "b", "c", "d", "e"};
  failed.errors_total = 7;
  failed.files_transferred = 2;
  failed.bytes_transferred = 10;
  run.result = failed;
  run.job.pair.sync_request_generation = 9;
  report = run_report_of(run, done);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, "failed");
  EXPECT_EQ(report->error_message, "7 item(s) failed: a; b; c; d; e; …");
  EXPECT_EQ(report->files_transferred, 2u);
  EXPECT_EQ(report->request_generation, 9u);

  // A failed run: its text and zero counters.
  run.result = std::string("connection refused");
  report = run_report_of(run, done);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, "failed");
  EXPECT_EQ(report->error_message, "connection refused");
  EXPECT_EQ(report->bytes_transferred, 0u);
}

// ---------------------------------------------------------------- the loop

// What the stand-in direct run saw: the runs in start order, and whether two runs of pairs on
// the same source share ("s1") overlapped.
struct DirectRuns {
  // link_first is copied from the request, which lets a test tell a retry after a lost connection
  // from a first run.
  struct Seen {
    std::string pair;
    bool link_first = false;
  };
  std::vector<Seen> started;
  // Counts just the runs on "s1" that are under way; runs on other shares may overlap freely and
  // are left out.
  int running = 0;
  bool overlapped = false;
  // How many runs of p1 still have to fail. It drops below zero once p1 runs again, so test it
  // with "> 0" and not as a flag.
  int fail_first_of_p1 = 1;
  std::size_t finished = 0;
};

// The parameters are taken by value, so the coroutine frame keeps the records and the request
// alive across the timer, whatever becomes of the lambda that made the call.
asio::awaitable<SyncRunResult> fake_direct_run(std::shared_ptr<DirectRuns> runs,
                                               DirectRunCall request) {
  // Recorded before the first suspension, so the vector holds the order in which runs started and
  // not the order in which they ended.
  runs->started.push_back({request.pair.id, request.link_first});
  const bool shared = request.pair.source_share_id == "s1";
  if (shared && ++runs->running > 1) runs->overlapped = true;
  // The suspension gives the engine room to start another run. Without it each run would finish in
  // one go and an overlap on the shared source could not be seen.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
  co_await timer.async_wait(asio::use_awaitable);
  // Lowered before the failure below returns; otherwise p1's failed run would stay counted and the
  // next run on "s1" would look like an overlap.
  if (shared) --runs->running;
  ++runs->finished;
  // The first run of p1 sees 1 > 0 and fails, its retry sees 0 > 0 and succeeds. For other pairs
  // the id test short-circuits and the count is untouched.
  if (request.pair.id == "p1" && runs->fail_first_of_p1-- > 0) {
    co_return std::string("connection refused by peer");
  }
  SyncRunOutcome outcome;
  outcome.files_transferred = 1;
  outcome.bytes_transferred = 5;
  co_return outcome;
}

// Gives up after 1000 pauses of 20 ms, about 20 seconds, and returns whether the condition held at
// the end. The pauses are awaited, so the engine on the same io_context goes on working between
// two looks.
asio::awaitable<bool> wait_until(std::function<bool()> done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// Stands in for the engine's sleep: it returns at once whatever the duration, so a retry delay
// costs the test no time.
asio::awaitable<void> immediate(std::chrono::steady_clock::duration) { co_return; }

TEST(SyncEngineLoopTest, RunsSerialisesReportsAndRetries) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  auto endpoint = (*cloud)->register_endpoint("engine");
  ASSERT_TRUE(endpoint);

  auto triggers = std::make_shared<SyncTriggerQueue>(kSyncTriggerQueueCapacity);
  auto pairs = std::make_shared<SyncPairList>();
  // p1 and p2 share a source share: they run one after the other despite concurrency 2.
  pairs->pairs = {pair_of("p1", "s1"), pair_of("p2", "s1"), pair_of("p3", "s3", 60)};
  auto engine = SyncEngine::create_sync_engine(
      triggers, pairs, config::env_from_map({{"TARNBECK_SYNC_PAIR_CONCURRENCY", "2"}}));
  ASSERT_TRUE(engine);
  auto runs = std::make_shared<DirectRuns>();
  (*engine)
      ->with_endpoint_id(endpoint->id)
      .with_api_client(
          cloud::with_token(cloud::new_api_client((*cloud)->base_url()), endpoint->token))
      .with_trigger_sender(triggers)
      .with_handler_shared_state(std::make_shared<const tasks::EpkGateState>())
      .with_sleep([](std::chrono::steady_clock::duration d) { return immediate(d); })
      .with_direct_run([runs](DirectRunCall r) { return fake_direct_run(runs, std::move(r)); });

  asio::io_context io;
  bool stopped = false;
  asio::co_spawn(io, run_sync_engine(*engine), [&](std::exception_ptr) { stopped = true; });
  // The spawned loop makes no progress until the io_context is run below, so all three triggers
  // are already queued when it takes its first step.
  triggers->try_send(SyncTrigger(Manual{"p1"}));
  triggers->try_send(SyncTrigger(Manual{"p2"}));
  // A scheduled pair runs on a manual trigger as well.
  triggers->try_send(SyncTrigger(Manual{"p3"}));
  // Four runs are due: one each for p1, p2 and p3, and p1 once more after its refused connection.
  // Closing the queue before the fourth could end the loop without the retry.
  testkit::run_on(io, wait_until([runs] { return runs->finished >= 4; }));
  ASSERT_EQ(runs->finished, 4u);
  triggers->close();
  // A run counts itself as finished before its result reaches the engine, so the journal is
  // complete for certain only after the loop has ended.
  testkit::run_on(io, wait_until([&stopped] { return stopped; }));
  EXPECT_TRUE(stopped);

  EXPECT_FALSE(runs->overlapped);
  ASSERT_EQ(runs->started.size(), 4u);
  // The retry comes last and asks for the link first, unlike the run that opened the batch.
  EXPECT_EQ(runs->started[3].pair, "p1");
  EXPECT_TRUE(runs->started[3].link_first);
  EXPECT_FALSE(runs->started[0].link_first);

  auto journal = (*cloud)->journal();
  ASSERT_TRUE(journal);
  std::vector<Json> reports;
  for (const auto& request : *journal) {
    if (request["path"] == "/api/sync/runs")
      reports.push_back(Json::parse(request["body"].get<std::string>()));
  }
  ASSERT_EQ(reports.size(), 4u);
  std::map<std::string, std::vector<Json>> by_pair;
  // Reports are appended in journal order, so for p1 index 0 is the failed manual run and index 1
  // the retry that followed it.
  for (const auto& r : reports) by_pair[r["syncPairId"]].push_back(r);
  ASSERT_EQ(by_pair["p1"].size(), 2u);
  EXPECT_EQ(by_pair["p1"][0]["status"], "failed");
  EXPECT_EQ(by_pair["p1"][0]["trigger"], "manual");
  EXPECT_EQ(by_pair["p1"][0]["errorMessage"], "connection refused by peer");
  EXPECT_EQ(by_pair["p1"][1]["status"], "completed");
  EXPECT_EQ(by_pair["p1"][1]["trigger"], "connectivity_retry");
  EXPECT_EQ(by_pair["p1"][1]["filesTransferred"], 1);
  EXPECT_TRUE(by_pair["p1"][1]["startedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(by_pair["p2"][0]["status"], "completed");
  EXPECT_EQ(by_pair["p3"].size(), 1u);
}

// Throws after the timer, so the exception leaves a resumed coroutine and not the call that
// created it. Both counters are updated beforehand, which keeps the throwing run visible in the
// records.
asio::awaitable<SyncRunResult> throwing_direct_run(std::shared_ptr<DirectRuns> runs,
                                                   DirectRunCall request) {
  runs->started.push_back({request.pair.id, request.link_first});
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  ++runs->finished;
  if (request.pair.id == "p1") throw std::runtime_error("index page checksum mismatch");
  co_return SyncRunOutcome{};
}

// A run that throws is that pair's failure only: the jobs still waiting in the batch run, every
// run is reported, and none leaves a live activity record behind.
TEST(SyncEngineLoopTest, ARunThatThrowsFailsAloneAndTheBatchGoesOn) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  auto endpoint = (*cloud)->register_endpoint("engine");
  ASSERT_TRUE(endpoint);

  auto triggers = std::make_shared<SyncTriggerQueue>(kSyncTriggerQueueCapacity);
  auto pairs = std::make_shared<SyncPairList>();
  // Each pair has a source share of its own, so no shared lock makes p2 and p3 wait; the
  // concurrency of 1 alone does.
  pairs->pairs = {pair_of("p1", "s1"), pair_of("p2", "s2"), pair_of("p3", "s3")};
  // One run at a time: p2 and p3 are still waiting when p1 throws.
  auto engine = SyncEngine::create_sync_engine(
      triggers, pairs, config::env_from_map({{"TARNBECK_SYNC_PAIR_CONCURRENCY", "1"}}));
  ASSERT_TRUE(engine);
  auto runs = std::make_shared<DirectRuns>();
  auto tracker = std::make_shared<SyncActivityTracker>();
  (*engine)
      ->with_endpoint_id(endpoint->id)
      .with_api_client(
          cloud::with_token(cloud::new_api_client((*cloud)->base_url()), endpoint->token))
      .with_activity_reporter(tracker)
      .with_handler_shared_state(std::make_shared<const tasks::EpkGateState>())
      .with_sleep([](std::chrono::steady_clock::duration d) { return immediate(d); })
      .with_direct_run([runs](DirectRunCall r) { return throwing_direct_run(runs, std::move(r)); });

  asio::io_context io;
  bool stopped = false;
  asio::co_spawn(io, run_sync_engine(*engine), [&](std::exception_ptr) { stopped = true; });
  for (const char* id : {"p1", "p2", "p3"}) triggers->try_send(SyncTrigger(Manual{id}));
  // Keeps one report per pair, a later one replacing an earlier one. If the journal cannot be read
  // the map is empty, and the polling below simply looks again.
  auto reports = [&cloud] {
    std::map<std::string, Json> by_pair;
    auto journal = (*cloud)->journal();
    if (!journal) return by_pair;
    for (const auto& request : *journal) {
      if (request["path"] != "/api/sync/runs") continue;
      Json body = Json::parse(request["body"].get<std::string>());
      by_pair[body["syncPairId"].get<std::string>()] = body;
    }
    return by_pair;
  };
  // Waits for reports and not for finished runs, because a run is finished here before its report
  // is posted. Three map entries mean that each pair has reported.
  testkit::run_on(io, wait_until([&] { return reports().size() >= 3; }));
  triggers->close();
  testkit::run_on(io, wait_until([&stopped] { return stopped; }));

  // Still three starts, so the thrown text did not lead to a retry, unlike the refused connection
  // in the test above.
  ASSERT_EQ(runs->started.size(), 3u);
  const auto by_pair = reports();
  ASSERT_EQ(by_pair.size(), 3u);
  EXPECT_EQ(by_pair.at("p1")["status"], "failed");
  EXPECT_EQ(by_pair.at("p1")["errorMessage"], "index page checksum mismatch");
  EXPECT_EQ(by_pair.at("p2")["status"], "completed");
  EXPECT_EQ(by_pair.at("p3")["status"], "completed");
  EXPECT_EQ(tracker->count_active_sync_runs(std::chrono::system_clock::now()), 0u);
}

// Suspends on a timer far longer than any test, so the run is certain to be under way when the
// io_context goes away.
asio::awaitable<SyncRunResult> endless_direct_run(std::shared_ptr<DirectRuns> runs,
                                                  DirectRunCall request) {
  runs->started.push_back({request.pair.id, request.link_first});
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::string("not reached");
}

// The agent stops (its io_context is destroyed) while a run is under way: the run ends without
// a result, and nothing may keep the engine's loop, and with it the engine, alive afterwards.
TEST(SyncEngineLoopTest, StoppingDuringARunLetsTheLoopGo) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  auto endpoint = (*cloud)->register_endpoint("engine");
  ASSERT_TRUE(endpoint);

  auto triggers = std::make_shared<SyncTriggerQueue>(kSyncTriggerQueueCapacity);
  auto pairs = std::make_shared<SyncPairList>();
  pairs->pairs = {pair_of("p1", "s1")};
  auto created = SyncEngine::create_sync_engine(triggers, pairs);
  ASSERT_TRUE(created);
  // Moved out of the result so that created holds no second reference, which would keep the engine
  // alive to the end of the test.
  std::shared_ptr<SyncEngine> engine = std::move(*created);
  auto runs = std::make_shared<DirectRuns>();
  engine->with_endpoint_id(endpoint->id)
      .with_api_client(
          cloud::with_token(cloud::new_api_client((*cloud)->base_url()), endpoint->token))
      .with_handler_shared_state(std::make_shared<const tasks::EpkGateState>())
      .with_sleep([](std::chrono::steady_clock::duration d) { return immediate(d); })
      .with_direct_run([runs](DirectRunCall r) { return endless_direct_run(runs, std::move(r)); });
  // A weak pointer observes the engine without owning it, and it has to be taken before the shared
  // pointer is moved away.
  const std::weak_ptr<SyncEngine> watched = engine;
  {
    asio::io_context io;
    // Gives the test's last reference to the loop's coroutine; from here on the engine lives as
    // long as that frame or something else that holds it.
    spawn_detached(io.get_executor(), run_sync_engine(std::move(engine)), "sync engine");
    triggers->try_send(SyncTrigger(Manual{"p1"}));
    // Leaving the block before the run has started would test the teardown of an idle loop instead
    // of one with a run suspended inside it.
    testkit::run_on(io, wait_until([runs] { return !runs->started.empty(); }));
    ASSERT_EQ(runs->started.size(), 1u);
  }
  // Expires only when no shared pointer is left, so a cycle between the engine and a suspended
  // coroutine would show up here.
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tarnbeck::sync
