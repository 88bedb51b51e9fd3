/*
 * These tests check the reporting of inbound runs at three levels: the describing and planning
 * functions alone, the begin and finish pair around a ready-made answer, and whole requests
 * through FolderSyncServing. RecordingReporter keeps the events and renders each as a short line,
 * so a test can compare a complete sequence and notice an extra, missing or reordered event. It
 * also plays the part of this endpoint's own push leg, by naming the paths in flight for one pair.
 * The last test puts the real SyncActivityTracker in its place, to show that the events add up to
 * a run with the right phase and totals.
 */
#include "core/sync/serving/inbound_run_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/sync/engine/activity_tracker.h"
#include "core/sync/serving/folder_sync_serving.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// Keeps every event in order and answers a fixed set of in-flight send paths per pair.
class RecordingReporter final : public SyncActivityReporter {
 public:
  // The lock is needed because part of the reporting may run on a pool thread while the test's
  // thread owns the reporter.
  void record_activity(SyncActivityEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Notes each pair it is asked about, so that a test can check how often and for which pair the
  // lookup was made.
  std::set<std::string> active_send_paths(std::string_view pair_id) const override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(pair_id);
    return pair_id == in_flight_pair ? in_flight : std::set<std::string>{};
  }
  // Returns a copy, so callers can walk the events without holding the lock.
  std::vector<SyncActivityEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // One short line per event: "<run id> <kind> <detail>".
  std::vector<std::string> lines() const {
    // The list is read through events(), which takes the lock for the copy only; locking here as
    // well would lock the same mutex twice.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string line = e.activity_id + " ";
      // An error that is not set is written as "-", so a line such as "run-1 file d skipped -"
      // also states that there was no error.
      std::visit(
          [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, RunStarted>) {
              line += "started";
            } else if constexpr (std::is_same_v<T, LeaseSet>) {
              line += "lease " + std::to_string(body.seconds);
            } else if constexpr (std::is_same_v<T, PhaseChanged>) {
              line += "phase " + std::string(sync_phase_name(body.phase));
            } else if constexpr (std::is_same_v<T, FilesPlanned>) {
              line += "planned " + std::to_string(body.files.size());
            } else if constexpr (std::is_same_v<T, FileUpdatedByPath>) {
              line += "file " + body.relative_path + " " +
                      std::string(file_state_name(body.state)) + " " + body.error.value_or("-");
            } else if constexpr (std::is_same_v<T, RunFinished>) {
              line += "finished " + std::string(sync_phase_name(body.phase)) + " " +
                      body.error.value_or("-");
            } else {
              // A kind without a form of its own still produces a line, so an unexpected event
              // makes a comparison fail and does not go unnoticed.
              line += "other";
            }
          },
          e.body);
      out.push_back(std::move(line));
    }
    return out;
  }

  // Both fields are set before a request is made and only read after that.
  std::string in_flight_pair;
  std::set<std::string> in_flight;
  // Mutable because the lookup that fills it is const in the interface.
  mutable std::vector<std::string> asked_;

 private:
  mutable std::mutex mu_;
  std::vector<SyncActivityEvent> events_;
};

protocols::FileMetadata file(std::string path, std::uint64_t size, bool is_dir = false) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.size = size;
  m.is_dir = is_dir;
  return m;
}

// Leaves source_share_name unset, so a test that does not set it sees the source share's id used
// as the name.
protocols::SyncManifest manifest(std::string direction, std::optional<std::string> run_id) {
  protocols::SyncManifest m;
  m.sync_pair_id = "pair-1";
  m.sync_run_id = std::move(run_id);
  m.direction = std::move(direction);
  m.source_share_id = "src-id";
  m.target_share_id = "s1";
  return m;
}

// A fixed time, so the tests can check that events carry the time passed in and not one read from
// a clock.
const WallTime kNow = from_unix_millis(1'700'000'000'000);

TEST(DescribeInboundSyncRun, DescribesManifestsWithRunIdsOnly) {
  const p2p::LocalShare share{"s1", "Photos", "/srv/photos"};
  struct Case {
    std::string direction;
    SyncDirection expected;
  };
  // The three exact spellings keep their meaning; a different case or an unknown word ends as
  // push.
  for (const Case& c :
       {Case{"push", SyncDirection::kPush}, Case{"pull", SyncDirection::kPull},
        Case{"bidirectional", SyncDirection::kBidirectional},
        Case{"Bidirectional", SyncDirection::kPush}, Case{"PULL", SyncDirection::kPush},
        Case{"sideways", SyncDirection::kPush}}) {
    auto run = describe_inbound_sync_run(manifest(c.direction, "run-1"), share);
    ASSERT_TRUE(run) << c.direction;
    EXPECT_EQ(run->started.direction, c.expected) << c.direction;
  }

  auto m = manifest("push", "run-1");
  m.source_share_name = "Camera";
  // "a.txt" appears twice with different sizes and "dir" is a directory, so of four entries two
  // sizes remain: 5 for a.txt, the first one given, and 7 for b.txt.
  m.files = {file("a.txt", 5), file("dir", 0, true), file("a.txt", 9), file("b.txt", 7)};
  auto run = describe_inbound_sync_run(m, share);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->sync_run_id, "run-1");
  EXPECT_EQ(run->started.sync_pair_id, "pair-1");
  EXPECT_EQ(run->started.method, SyncMethod::kP2p);
  EXPECT_EQ(run->started.local_role, SyncLocalRole::kTarget);
  EXPECT_EQ(run->started.source_share_name, "Camera");
  EXPECT_EQ(run->started.target_share_name, "Photos");
  EXPECT_FALSE(run->started.source_endpoint_name || run->started.target_endpoint_name);
  EXPECT_EQ(run->local_root, fs::path("/srv/photos"));
  // The comparator is part of the map's type, so it has to be the same as in receive_sizes for the
  // two to compare.
  const std::map<std::string, std::uint64_t, std::less<>> sizes{{"a.txt", 5}, {"b.txt", 7}};
  EXPECT_EQ(run->receive_sizes, sizes);

  // An unregistered target share: its id names it, and no folder is known.
  auto unregistered = describe_inbound_sync_run(manifest("push", "run-1"), std::nullopt);
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(unregistered->started.source_share_name, "src-id");
  EXPECT_EQ(unregistered->started.target_share_name, "s1");
  EXPECT_FALSE(unregistered->local_root);

  // Two ways to get no run: a manifest without a run id, and a request that has one but is not a
  // manifest.
  EXPECT_FALSE(describe_inbound_sync_run(manifest("push", std::nullopt), share));
  EXPECT_FALSE(describe_inbound_sync_run(
      protocols::DeleteFiles{"pair-1", std::string("run-1"), "s1", {"a"}}, share));
}

// Feeds one plan that mixes known, unknown, missing and refused paths, and checks both what is
// kept and which size each entry gets.
TEST(InboundPlannedFiles, SizesEachKindAndLeavesOutRefusedPaths) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "share");
  // Eight characters, so eight bytes on disk.
  std::ofstream(tmp / "share" / "mine.txt") << "12345678";
  auto m = manifest("bidirectional", "run-1");
  m.files = {file("need.txt", 42)};
  auto run = describe_inbound_sync_run(m, p2p::LocalShare{"s1", "S", (tmp / "share").string()});
  ASSERT_TRUE(run);

  protocols::SyncPlan plan;
  // The first path is in the requester's list, the second is not, and the last two are refused as
  // activity paths.
  plan.files_needed = {"need.txt", "unlisted.txt", "../up.txt", ""};
  plan.files_to_send = {"mine.txt", "gone.txt", "vanished.txt", "/abs.txt"};
  // These sizes differ from the disk on purpose: 3 against the real 8, and 77 for a file that
  // isn't there. Neither number may show up in the result.
  plan.files_to_send_sizes = {{"mine.txt", 3}, {"vanished.txt", 77}};
  // "a/../../b" enters one directory and leaves two, so it ends above the root and is refused.
  plan.deletes_on_target = std::vector<std::string>{"old.txt", "a/../../b"};
  // Ten paths go in and six come out. An entry with an unknown size has 0 and false, which keeps
  // it apart from a file that is really empty.
  const std::vector<SyncPlannedFile> expected{
      {"need.txt", 42, true, SyncFileDirection::kReceive},
      {"unlisted.txt", 0, false, SyncFileDirection::kReceive},
      {"mine.txt", 8, true, SyncFileDirection::kSend},
      {"gone.txt", 0, false, SyncFileDirection::kSend},
      // Unreadable now: unknown, whatever size the plan was made with.
      {"vanished.txt", 0, false, SyncFileDirection::kSend},
      {"old.txt", 0, false, SyncFileDirection::kDelete},
  };
  EXPECT_EQ(inbound_planned_files(*run, plan), expected);

  // Without a registered share no send-back has a known size.
  run->local_root.reset();
  // With the root gone even mine.txt, which still exists, must lose its size.
  for (const auto& f : inbound_planned_files(*run, plan)) {
    if (f.direction == SyncFileDirection::kSend) {
      EXPECT_FALSE(f.size_known) << f.relative_path;
    }
  }

  std::vector<SyncPlannedFile> none;
  append_planned_deletes(none, std::nullopt);
  EXPECT_TRUE(none.empty());
}

// The count and the preserved paths are set independently, so a case can count a kept directory or
// leave it out.
protocols::FolderSyncResponse deleted(std::uint32_t count, std::vector<std::string> preserved) {
  protocols::FolderSyncResponse r;
  r.success = true;
  r.data = protocols::FilesDeleted{count, std::move(preserved)};
  return r;
}

// Runs begin and finish around a prepared answer, with no serving in between, so each case depends
// only on the request and the answer it lists.
TEST(InboundReport, DeletesAndCompletionsReportTheirOutcome) {
  using Lines = std::vector<std::string>;
  const protocols::DeleteFiles two{"pair-1", std::string("run-1"), "s1", {"a.txt", "d"}};
  struct Case {
    std::string name;
    protocols::FolderSyncRequest request;
    protocols::FolderSyncResponse response;
    Lines expected;
  };
  // The number to compare with is 2, the length of the path list. A count of 2 completes every
  // path that was not preserved; a count of 1 fails a.txt, while d keeps its "skipped" because
  // preserved paths are looked up first. Requests without a run id expect no lines at all.
  const std::vector<Case> cases{
      {"every path deleted",
       two,
       deleted(2, {}),
       {"run-1 phase deleting", "run-1 file a.txt completed -", "run-1 file d completed -"}},
      {"a directory kept and counted",
       two,
       deleted(2, {"d"}),
       {"run-1 phase deleting", "run-1 file a.txt completed -", "run-1 file d skipped -"}},
      {"one path not deleted",
       two,
       deleted(1, {"d"}),
       {"run-1 phase deleting", "run-1 file a.txt failed delete did not complete",
        "run-1 file d skipped -"}},
      {"a refused delete",
       two,
       protocols::folder_sync_error_response("Target share not found"),
       {"run-1 phase deleting", "run-1 file a.txt failed Target share not found",
        "run-1 file d failed Target share not found"}},
      {"a delete without run id",
       protocols::DeleteFiles{"pair-1", std::nullopt, "s1", {"a"}},
       deleted(1, {}),
       {}},
      {"a completed run",
       protocols::SyncComplete{"t-1", std::string("run-2"), 1, 1},
       [] {
         protocols::FolderSyncResponse r;
         r.success = true;
         r.data = protocols::SyncCompleted{true};
         return r;
       }(),
       {"run-2 phase verifying", "run-2 finished completed -"}},
      {"a failed completion",
       protocols::SyncComplete{"t-1", std::string("run-2"), 1, 1},
       protocols::folder_sync_error_response("disk full"),
       {"run-2 phase verifying", "run-2 finished failed disk full"}},
      {"a completion without run id",
       protocols::SyncComplete{"t-1", std::nullopt, 1, 1},
       protocols::folder_sync_error_response("x"),
       {}},
  };
  for (const Case& c : cases) {
    RecordingReporter reporter;
    // No share is passed, since only a manifest's description makes use of it.
    InboundReport report = begin_inbound_report(c.request, std::nullopt, &reporter, kNow);
    // finish_inbound_report may change the response it is given, so it works on a copy; the
    // comparison below shows that deletes and completions come through unchanged.
    protocols::FolderSyncResponse response = c.response;
    // Only the plan of a described run reads files, and no request in this table is a manifest.
    EXPECT_FALSE(needs_blocking_finish(report, response)) << c.name;
    finish_inbound_report(report, response, &reporter, kNow);
    EXPECT_EQ(reporter.lines(), c.expected) << c.name;
    EXPECT_EQ(response, c.response) << c.name;
    for (const auto& e : reporter.events()) EXPECT_EQ(e.at, kNow) << c.name;
  }
}

// Takes its arguments by value, so they live in the coroutine frame until the registration is
// done.
boost::asio::awaitable<bool> register_share_inbound_run_report(
    std::shared_ptr<p2p::ShareTable> table, p2p::LocalShare share) {
  co_await table->register_share(std::move(share));
  co_return true;
}

// A share "s1" with two files that the requester doesn't have, for whole requests through the
// serving object. Each test brings its own reporter.
class ReportedServingTest : public ::testing::Test {
 protected:
  ReportedServingTest() {
    fs::create_directories(tmp_ / "share");
    // Six bytes; this length comes back as the size of the planned send.
    std::ofstream(tmp_ / "share" / "local.txt") << "local!";
    std::ofstream(tmp_ / "share" / "busy.txt") << "busy";
    table_ = std::make_shared<p2p::ShareTable>();
    pool_ = std::make_shared<BlockingPool>(2, 16);
    p2p::LocalShare share{"s1", "Share", (tmp_ / "share").string()};
    testkit::run_sync(register_share_inbound_run_report(table_, std::move(share)));
  }
  // Builds a new serving object for each request, so the reporter can change from one call to the
  // next, while the share table, the pool and the state directory stay the same.
  protocols::FolderSyncResponse ask(const std::shared_ptr<SyncActivityReporter>& reporter,
                                    protocols::FolderSyncRequest request) {
    auto serving = std::make_shared<FolderSyncServing>(
        table_, pool_, tmp_ / "sync", std::make_shared<p2p::CommandQueue>(1), reporter);
    return testkit::run_sync(serving->handle(p2p::PeerId(), std::move(request)));
  }
  // The requester lists only new.txt, which the share lacks. The plan therefore asks for new.txt
  // and offers the share's own files in return.
  protocols::SyncManifest two_way(std::optional<std::string> run_id) {
    auto m = manifest("bidirectional", std::move(run_id));
    m.files = {file("new.txt", 11)};
    return m;
  }

  testkit::TempDir tmp_;
  std::shared_ptr<p2p::ShareTable> table_;
  std::shared_ptr<BlockingPool> pool_;
};

TEST_F(ReportedServingTest, ManifestRunIsReportedAndInFlightSendBacksAreDropped) {
  auto reporter = std::make_shared<RecordingReporter>();
  reporter->in_flight_pair = "pair-1";
  // elsewhere.txt is in flight too but is not part of the plan, so it must not be counted: the log
  // line says 1, not 2.
  reporter->in_flight = {"busy.txt", "elsewhere.txt"};
  testkit::LogCapture log;
  protocols::FolderSyncResponse answer = ask(reporter, two_way("run-1"));
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  const auto& plan = std::get<protocols::SyncPlan>(answer.data);
  EXPECT_EQ(plan.files_needed, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(plan.files_to_send, std::vector<std::string>{"local.txt"});
  // The size entry has to go together with the path, or the answer would describe a file it no
  // longer offers.
  EXPECT_EQ(plan.files_to_send_sizes.count("busy.txt"), 0u);
  EXPECT_EQ(log.matching("[FolderSync] Skipping 1 send-back(s) for pair pair-1 already in "
                         "flight on our own push leg")
                .size(),
            1u);
  // One lookup per manifest, for the manifest's own pair.
  EXPECT_EQ(reporter->asked_, std::vector<std::string>{"pair-1"});

  // "planned 2" stands for new.txt and local.txt. It would be 3 if the plan were reported before
  // busy.txt was taken out.
  const std::vector<std::string> expected{"run-1 started", "run-1 lease 3600",
                                          "run-1 phase scanning", "run-1 planned 2",
                                          "run-1 phase transferring"};
  EXPECT_EQ(reporter->lines(), expected);
  // Kept in a variable because the references below point into this copy.
  const auto events = reporter->events();
  const auto& planned = std::get<FilesPlanned>(events[3].body).files;
  // 11 is the size the requester gave, 6 is read from the share.
  const std::vector<SyncPlannedFile> files{{"new.txt", 11, true, SyncFileDirection::kReceive},
                                           {"local.txt", 6, true, SyncFileDirection::kSend}};
  EXPECT_EQ(planned, files);
  const auto& started = std::get<RunStarted>(events[0].body);
  EXPECT_EQ(started.target_share_name, "Share");
  EXPECT_EQ(started.local_role, SyncLocalRole::kTarget);
}

TEST_F(ReportedServingTest, RefusalsEndTheRunAndUnreportedRequestsAreServedAlike) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto unknown = manifest("push", "run-9");
  unknown.target_share_id = "nope";
  EXPECT_EQ(ask(reporter, unknown).error, "Target share not found");
  // The start is reported before the request is served, so even a refused run appears first and
  // then ends as failed, with no planned files in between.
  const std::vector<std::string> refused{"run-9 started", "run-9 lease 3600",
                                         "run-9 phase scanning",
                                         "run-9 finished failed Target share not found"};
  EXPECT_EQ(reporter->lines(), refused);
  // No share is registered under this id, so the id itself is shown as the name.
  EXPECT_EQ(std::get<RunStarted>(reporter->events()[0].body).target_share_name, "nope");

  // Without a run id, or without a reporter, the plan is the same and nothing is reported;
  // without a reporter nothing in flight is dropped either.
  auto quiet = std::make_shared<RecordingReporter>();
  quiet->in_flight_pair = "pair-1";
  quiet->in_flight = {"busy.txt"};
  // The pair still has busy.txt in flight here, which shows that send-backs are dropped with or
  // without a run id.
  protocols::FolderSyncResponse unreported = ask(quiet, two_way(std::nullopt));
  EXPECT_TRUE(quiet->lines().empty());
  protocols::FolderSyncResponse bare = ask(nullptr, two_way("run-1"));
  ASSERT_TRUE(bare.success);
  const auto& all = std::get<protocols::SyncPlan>(bare.data).files_to_send;
  // Both local.txt and busy.txt are offered, as there is no reporter to name what is in flight.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<protocols::SyncPlan>(unreported.data).files_to_send,
            std::vector<std::string>{"local.txt"});
}

// Follows one run through the real tracker over two requests; the tracker is shared, so the second
// request finds the run that the first one started.
TEST_F(ReportedServingTest, InboundRunShowsInTheTrackerFromPlanToEnd) {
  auto tracker = std::make_shared<SyncActivityTracker>();
  std::ofstream(tmp_ / "share" / "old.txt") << "old";
  ASSERT_TRUE(ask(tracker, two_way("run-1")).success);
  auto runs = tracker->list_sync_runs(std::chrono::system_clock::now());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run_id, "run-1");
  EXPECT_EQ(runs[0].local_role, SyncLocalRole::kTarget);
  EXPECT_EQ(runs[0].phase, SyncRunPhase::kTransferring);
  // The receive totals come from the manifest's single entry, new.txt with 11 bytes.
  EXPECT_EQ(runs[0].planned_receive_files, 1u);
  EXPECT_EQ(runs[0].planned_receive_bytes, 11u);
  // An inbound run is not this endpoint's push leg: its send-backs are never "in flight" here.
  EXPECT_TRUE(tracker->active_send_paths("pair-1").empty());

  // The same run id ties the completion to the existing run, so the list below still holds one
  // run, now completed, and not a second one.
  ASSERT_TRUE(ask(tracker, protocols::SyncComplete{"t-1", std::string("run-1"), 1, 11}).success);
  // The earlier list is a snapshot, so it has to be fetched again to see the new phase.
  runs = tracker->list_sync_runs(std::chrono::system_clock::now());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].phase, SyncRunPhase::kCompleted);
}

}  // namespace
}  // namespace tarnbeck::sync
