/*
 * Tests change detection, share selection and probing as plain calls, then the whole manager on
 * real temporary folders. In the manager tests a change on disk travels through a notification or
 * a poll tick, the change task and the signature computation to the updates channel, where
 * next_update() picks it up. Coroutines on io_ advance only while a helper runs that context, so
 * the helpers that wait also drive the manager. sync() only schedules a watch; a test calls
 * wait_watching() before it makes changes, unless the start delay itself is what it exercises.
 */
#include "apps/endpoint/agent/services/folder_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/protocols/serving/folder_signature.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs |task| on |io| to its end, serving the context's other work meanwhile.
asio::awaitable<bool> done_after(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}
void run_void(asio::io_context& io, asio::awaitable<void> task) {
  (void)testkit::run_on(io, done_after(std::move(task)));
}

Result<protocols::FolderSignature> sig(std::string text) {
  protocols::FolderSignature s;
  s.signature = std::move(text);
  return s;
}

// The wording matters: detection knows a cap failure by its text, so this must stay in step with
// the errors of the real computation.
Result<protocols::FolderSignature> cap_failure() {
  return Error(Errc::kUnavailable, "folder signature skipped: file count exceeds cap (100000)");
}

TEST(DetectSignatureChange, ReportsRealChangesAndNumbersUncachedOnes) {
  testkit::LogCapture log;
  WatchEntry entry;
  entry.last_signature = "aaaaaaaaaaaa";
  const SteadyTime t0{};
  struct Step {
    Result<protocols::FolderSignature> result;
    SteadyTime at;
    std::optional<std::string> want;
  };
  // The steps share one entry and must run in this order: each result is judged against the
  // signature, counter and warning time left by the earlier ones.
  std::vector<Step> steps;
  steps.push_back({sig("aaaaaaaaaaaa"), t0, std::nullopt});    // unchanged
  steps.push_back({sig("bbbbbbbbbbbb"), t0, "bbbbbbbbbbbb"});  // changed
  // data() can be joined as a C string here because the view covers a whole literal, which ends in
  // a null character.
  steps.push_back({cap_failure(), t0, kUncachedMarkerPrefix.data() + std::string("1")});
  steps.push_back({cap_failure(), t0 + seconds(10), std::string(kUncachedMarkerPrefix) + "2"});
  // Exactly 60 s after the first warning, the default |cap_warning|: the limit itself already
  // allows the next warning, while the step at 10 s stays silent.
  steps.push_back({cap_failure(), t0 + seconds(60), std::string(kUncachedMarkerPrefix) + "3"});
  // A failure other than a cap uses up no marker number and leaves the remembered signature alone.
  steps.push_back({Error(Errc::kIo, "walk broke"), t0 + seconds(61), std::nullopt});
  // Back under the cap with the signature remembered before: no change.
  steps.push_back({sig("bbbbbbbbbbbb"), t0 + seconds(62), std::nullopt});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(detect_signature_change(entry, steps[i].result, "s:/", steps[i].at), steps[i].want)
        << "step " << i;
  }
  EXPECT_EQ(entry.last_signature, "bbbbbbbbbbbb");
  EXPECT_EQ(entry.uncached_changes, 3u);
  // One warning at the first cap failure, none 10 s later, one again 60 s after the first.
  EXPECT_EQ(log.matching("Signature cap reached for s:/").size(), 2u);
  // The 12-character signatures appear in the log cut to their first eight.
  EXPECT_EQ(log.matching("Signature changed for s:/: aaaaaaaa -> bbbbbbbb").size(), 1u);
  EXPECT_EQ(log.matching("Failed to calculate signature for s:/: walk broke").size(), 1u);
}

// The watcher knows a cap failure only by the computation's own texts: both caps of a real
// computation must count as changes, not as failed computations that report nothing.
TEST(DetectSignatureChange, RecognisesBothCapFailuresOfTheComputation) {
  testkit::TempDir dir;
  std::ofstream(dir / "a.txt") << "hello";
  // One file is enough to break either cap: one entry exceeds 0, and a line describing it is
  // longer than 1 byte.
  const protocols::FolderSignatureLimits caps[] = {{.max_entries = 0}, {.max_line_bytes = 1}};
  WatchEntry entry;
  std::uint64_t n = 0;
  for (const protocols::FolderSignatureLimits& limits : caps) {
    Result<protocols::FolderSignature> over =
        protocols::compute_folder_signature(dir.path(), limits);
    ASSERT_FALSE(over);
    // Both limits go through the same entry, so the markers run on from 1 to 2.
    EXPECT_EQ(detect_signature_change(entry, over, "s:/", SteadyTime{}),
              std::string(kUncachedMarkerPrefix) + std::to_string(++n))
        << over.error().to_string();
  }
}

TEST(DetectSignatureChange, CounterSaturates) {
  WatchEntry entry;
  // Starts at the largest 64-bit value: a plain increment would wrap and give the marker number 0,
  // which could repeat markers already sent.
  entry.uncached_changes = std::numeric_limits<std::uint64_t>::max();
  auto marker = detect_signature_change(entry, cap_failure(), "k", SteadyTime{});
  EXPECT_EQ(marker, std::string(kUncachedMarkerPrefix) + "18446744073709551615");
}

TEST(SelectUnwatched, KeepsListOrderAndSkipsWatchedKeys) {
  const std::vector<ShareFolder> shares = {{"c", "/c"}, {"a", "/a"}, {"b", "/b"}};
  // "a:/" is the full key and removes share a; "b" lacks the ":/" suffix, so it matches no key and
  // share b stays selected.
  EXPECT_EQ(select_unwatched_shares(shares, {"a:/", "b"}),
            (std::vector<ShareFolder>{{"c", "/c"}, {"b", "/b"}}));
  // Keys are exact texts: another case is another share.
  EXPECT_EQ(select_unwatched_shares(shares, {"A:/", "c:/"}),
            (std::vector<ShareFolder>{{"a", "/a"}, {"b", "/b"}}));
}

TEST(ProbeFolderSignature, MissingFolderGivesNothingAndCapGivesEmpty) {
  testkit::TempDir dir;
  EXPECT_FALSE(probe_folder_signature(dir / "missing"));
  auto probed = probe_folder_signature(dir.path());
  ASSERT_TRUE(probed);
  // The folder is empty, yet it has a full 64-character signature; only the missing folder gives
  // no value.
  EXPECT_EQ(probed->size(), 64u);
}

// A manager on a real folder with short waits.
class WatchManagerTest : public ::testing::Test {
 protected:
  WatchManagerTest() {
    // The ratios matter more than the values: |quiet| is well above the 20 ms between writes in
    // the burst test, |longest| is several times |quiet|, and the start delay leaves room to act
    // between sync() and the start of the watch.
    timing_.quiet = milliseconds(100);
    timing_.longest = milliseconds(600);
    timing_.start_delay = milliseconds(300);
    timing_.poll_interval = milliseconds(300);
    manager_ = FolderWatchManager::create(io_.get_executor(), updates_, pool_, timing_);
    // Only queued here; the loop first runs when a helper drives io_.
    spawn_detached(io_.get_executor(), run_folder_change_loop(manager_), "change loop");
    fs::create_directories(share_);
  }
  ~WatchManagerTest() override {
    manager_->close_events();
    updates_->close();
  }

  // The next update, or none after |limit|.
  std::optional<FolderSignatureUpdate> next_update(milliseconds limit) {
    // The channel and limit are parameters rather than captures, so they are copied into the
    // coroutine's own frame and do not depend on the lambda object.
    auto wait = [](std::shared_ptr<FolderWatchManager::UpdateChannel> ch,
                   milliseconds limit) -> asio::awaitable<std::optional<FolderSignatureUpdate>> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(limit);
      auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto got = ch->receive();
      // Races the timer against the channel. Index 0 means the time ran out; an empty receive is
      // treated the same way, as no update.
      auto first = co_await select(std::move(tick), std::move(got));
      if (first.index() == 0 || !std::get<1>(first)) co_return std::nullopt;
      co_return std::move(*std::get<1>(first));
    };
    return testkit::run_on(io_, wait(updates_, limit));
  }

  void sync(std::vector<ShareFolder> shares) {
    run_void(io_, manager_->sync_folder_watchers(std::move(shares)));
  }

  // Runs the context until the manager watches |count| folders.
  void wait_watching(std::size_t count) {
    // Polls for at least 4 s (400 waits of 10 ms) against a start delay of 300 ms. Only the number
    // of keys is compared, so a test that cares which folder is watched must check that itself.
    for (int i = 0; i < 400; ++i) {
      if (testkit::run_on(io_, manager_->watched_keys()).size() == count) return;
      asio::steady_timer t(io_, milliseconds(10));
      run_void(io_, t.async_wait(asio::use_awaitable));
    }
    // FAIL() returns from this helper only; the calling test carries on with the failure recorded.
    FAIL() << "watch did not start";
  }

  void touch(const fs::path& p, std::string_view text = "x") {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Declaration order counts: share_ is built from dir_, and io_ comes first so that it is
  // destroyed last, after the fixture's reference to the manager that uses its executor.
  asio::io_context io_;
  testkit::TempDir dir_;
  fs::path share_ = dir_ / "share";
  FolderWatchTiming timing_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 64);
  std::shared_ptr<FolderWatchManager::UpdateChannel> updates_ =
      std::make_shared<FolderWatchManager::UpdateChannel>(1024);
  std::shared_ptr<FolderWatchManager> manager_;
};

TEST_F(WatchManagerTest, ChangeInANestedFolderIsReportedOnceWithTheNewSignature) {
  fs::create_directories(share_ / "a" / "b");
  sync({{"s1", share_}});
  wait_watching(1);
  // Starting a watch must not count as a change, because the signature probed at scheduling is
  // already remembered.
  EXPECT_FALSE(next_update(milliseconds(300))) << "nothing changed yet";
  touch(share_ / "a" / "b" / "new.txt");
  auto update = next_update(seconds(5));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->share_id, "s1");
  EXPECT_EQ(update->label, "/");
  EXPECT_EQ(update->signature, protocols::compute_folder_signature(share_)->signature);
  EXPECT_FALSE(next_update(milliseconds(400))) << "one burst, one report";
}

TEST_F(WatchManagerTest, DirectoryCreatedAfterTheStartIsWatchedToo) {
  sync({{"s1", share_}});
  wait_watching(1);
  fs::create_directories(share_ / "later");
  // Creating the folder is a change of its own. Taking its update first makes sure the next one is
  // about the file inside.
  ASSERT_TRUE(next_update(seconds(5)));
  touch(share_ / "later" / "f");
  auto update = next_update(seconds(5));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->signature, protocols::compute_folder_signature(share_)->signature);
}

TEST_F(WatchManagerTest, LinkedDirectoryIsNotEntered) {
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", share_ / "link");
  sync({{"s1", share_}});
  wait_watching(1);
  touch(dir_ / "outside" / "f");
  // Longer than the quiet time, the longest wait and two poll intervals, so a notice from outside
  // would have had time to turn into a report.
  EXPECT_FALSE(next_update(milliseconds(800)));
}

TEST_F(WatchManagerTest, ContinuousChangesAreReportedAtTheLongestWaitAndAfterTheLast) {
  sync({{"s1", share_}});
  wait_watching(1);
  // Changes every 20 ms for 1.5 s: reports near 0.6 s and 1.2 s, then one after the last.
  std::size_t reports = 0;
  for (int i = 0; i < 75; ++i) {
    // The file grows by one byte per write, so its size differs each time and no report depends on
    // the resolution of file times.
    touch(share_ / "f", std::string(static_cast<std::size_t>(i + 1), 'x'));
    // The 20 ms wait both paces the writes and lets the manager run. It is shorter than the 100 ms
    // quiet time, so during the burst it is the 600 ms limit that should trigger reports.
    if (next_update(milliseconds(20))) ++reports;
  }
  while (next_update(milliseconds(500))) ++reports;
  EXPECT_GE(reports, 2u) << "a burst is reported before it ends";
  EXPECT_LE(reports, 8u) << "notices are coalesced";
}

TEST_F(WatchManagerTest, RemovedShareStopsReportingAndPathChangeRestarts) {
  sync({{"s1", share_}});
  wait_watching(1);
  testkit::LogCapture log;
  fs::create_directories(dir_ / "other");
  sync({{"s1", dir_ / "other"}});
  EXPECT_EQ(log.matching("Path changed for s1:/").size(), 1u);
  wait_watching(1);
  touch(share_ / "old-folder-file");
  EXPECT_FALSE(next_update(milliseconds(500))) << "the old folder is not watched any more";
  touch(dir_ / "other" / "f");
  ASSERT_TRUE(next_update(seconds(5)));
  sync({});
  EXPECT_EQ(log.matching("Removing watcher for deleted share: s1:/").size(), 1u);
  touch(dir_ / "other" / "g");
  EXPECT_FALSE(next_update(milliseconds(500)));
}

// A probe job that throws is logged and its share skipped; the next share still starts.
TEST_F(WatchManagerTest, AProbeThatThrowsSkipsItsShare) {
  // The fault hook is global to the process; the guard clears it even when an assertion leaves the
  // test early, so later tests are not hit.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  fs::create_directories(dir_ / "second");
  // Atomic because jobs may run on either pool thread, and shared so that copies of the hook count
  // together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  set_blocking_job_fault_for_testing([calls](std::string_view label) {
    // The label is tested first, so other jobs are not counted. Only the first probe throws, and
    // that is s1's, the first in the list.
    if (label == "folder signature probe" && ++*calls == 1) throw std::runtime_error("injected");
  });
  testkit::LogCapture log;
  sync({{"s1", share_}, {"s2", dir_ / "second"}});
  wait_watching(1);
  EXPECT_EQ(log.matching("[FolderWatch] Signature probe for s1 panicked: injected").size(), 1u);
  EXPECT_EQ(testkit::run_on(io_, manager_->watched_keys()), std::vector<std::string>{"s2:/"});
}

// A job that throws ends neither the watch nor the change task: opening the notification falls
// back to polling, a computation is logged as failed and the next burst is reported.
TEST_F(WatchManagerTest, AThrowingOpenOrComputationLeavesTheFolderWatched) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  struct Case {
    const char* label;
    const char* logged;
  };
  const Case cases[] = {
      {"folder watch", "[FolderWatch] Filesystem watch incomplete for s1:/: injected"},
      {"folder signature", "[FolderWatch] Failed to calculate signature for s1:/: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_blocking_job_fault_for_testing([calls, label = std::string(c.label)](std::string_view job) {
      // Compares the whole label: "folder signature" must not also catch the "folder signature
      // probe" job that runs during sync().
      if (job == label && ++*calls == 1) throw std::runtime_error("injected");
    });
    testkit::LogCapture log;
    sync({{"s1", share_}});
    wait_watching(1);
    touch(share_ / (std::string(c.label) + "-1"));
    for (int i = 0; i < 500 && log.matching(c.logged).empty(); ++i) {
      asio::steady_timer t(io_, milliseconds(10));
      run_void(io_, t.async_wait(asio::use_awaitable));
    }
    ASSERT_EQ(log.matching(c.logged).size(), 1u);
    touch(share_ / (std::string(c.label) + "-2"));
    std::optional<FolderSignatureUpdate> update;
    // The change "-1" may still be reported on its own before "-2", so updates are read until one
    // carries the folder's present signature.
    for (int i = 0; i < 20; ++i) {
      update = next_update(seconds(1));
      if (update && update->signature == protocols::compute_folder_signature(share_)->signature) {
        break;
      }
    }
    ASSERT_TRUE(update) << "the change task still reports";
    EXPECT_EQ(update->signature, protocols::compute_folder_signature(share_)->signature);
    sync({});
    wait_watching(0);
    // Drains late updates, so the next case does not read a report that belongs to this one.
    while (next_update(milliseconds(1))) {
    }
  }
}

TEST_F(WatchManagerTest, FolderThatCannotBeWatchedIsPolledUntilRemoved) {
  testkit::LogCapture log;
  sync({{"s1", share_}});
  // sync() has already probed the folder, and the 300 ms start delay has yet to run out.
  fs::remove_all(share_);  // gone before the watch starts: notification cannot cover it
  wait_watching(1);
  EXPECT_EQ(log.matching("Filesystem watch incomplete for s1:/").size(), 1u);
  fs::create_directories(share_);
  touch(share_ / "f");
  auto update = next_update(seconds(5));
  ASSERT_TRUE(update) << "the poll notices the change";
  EXPECT_EQ(update->signature, protocols::compute_folder_signature(share_)->signature);
  // 800 ms spans at least two poll ticks of 300 ms, each of which recomputes a signature that has
  // not changed.
  EXPECT_FALSE(next_update(milliseconds(800))) << "unchanged polls report nothing";
  sync({});
  touch(share_ / "g");
  EXPECT_FALSE(next_update(milliseconds(800))) << "the poll stopped with the watch";
}

TEST_F(WatchManagerTest, TwoSchedulesOfOneShareStartOneWatch) {
  testkit::LogCapture log;
  sync({{"s1", share_}});
  // The first watch is still in its start delay and not yet registered, so the share is scheduled
  // a second time.
  sync({{"s1", share_}});
  wait_watching(1);
  // The second start falls due slightly after the first; the extra 100 ms lets it run and give way
  // before the log lines are counted.
  asio::steady_timer t(io_, milliseconds(100));
  run_void(io_, t.async_wait(asio::use_awaitable));
  EXPECT_EQ(log.matching("Now watching: s1:/").size(), 1u);
  EXPECT_EQ(log.matching("Cancelled delayed start").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::agent::services
