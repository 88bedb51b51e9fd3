/*
 * Drives the progress sinks one coroutine at a time: run() spawns an awaitable on an io_context
 * and runs it to its end, while time comes from a ManualClock that the tests advance by hand.
 * Throttling and pruning can thus be checked at exact moments without sleeping. Fake reporters and
 * sinks record what reaches them or fail on demand, so a test can compare the exact list of
 * messages sent and show that downstream errors do not come back to the caller.
 */
#include "core/transfer/common/progress_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "testing/manual_clock.h"

namespace tarnbeck::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records every message the sink queues; can be told to fail.
class RecordingReporter final : public ProgressReporter {
 public:
  boost::asio::awaitable<Result<void>> send_transfer_progress(const KvBody& update,
                                                              std::string_view source) override {
    // The message is recorded before the failure check, so a failed send still shows up in |sent|;
    // ReporterFailuresNeverReachTheProducer counts on that.
    sent.push_back(update.transfer_id + ":" + update.status + ":" +
                   std::to_string(update.completed_chunks) + "@" + std::string(source));
    if (fail) co_return Error(Errc::kUnavailable, "Not connected");
    co_return ok();
  }
  std::vector<std::string> sent;
  bool fail = false;
};

class FailingSink final : public ProgressSink {
 public:
  boost::asio::awaitable<Result<void>> report(KvBody) override {
    ++reports;
    co_return Error(Errc::kIo, "nope");
  }
  boost::asio::awaitable<Result<void>> flush() override {
    ++flushes;
    co_return Error(Errc::kIo, "nope");
  }
  int reports = 0;
  int flushes = 0;
};

KvBody update(std::string id, std::string status, std::uint32_t done) {
  KvBody u;
  u.transfer_id = std::move(id);
  u.status = std::move(status);
  u.completed_chunks = done;
  u.total_chunks = 10;
  return u;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // io_context::run() leaves the context stopped once it is out of work. Without restart() the
  // next call's run() would return at once, the coroutine would not finish and f.get() would block
  // for ever.
  io.restart();
  io.run();
  return f.get();
}

class SignalingProgressTest : public ::testing::Test {
 protected:
  void report(std::string id, std::string status, std::uint32_t done) {
    EXPECT_TRUE(run(io_, sink_.report(update(std::move(id), std::move(status), done))));
  }
  void flush() { EXPECT_TRUE(run(io_, sink_.flush())); }

  boost::asio::io_context io_;
  testkit::ManualClock clock_;
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  // Built from reporter_ and clock_, so it must stay declared after them: members are initialised
  // in declaration order.
  SignalingProgress sink_{reporter_, "sender", clock_};
};

TEST_F(SignalingProgressTest, HoldsBackFastUpdatesAndFlushesTheLatest) {
  report("t", "inprogress", 1);
  clock_.advance(milliseconds(100));
  report("t", "inprogress", 2);
  clock_.advance(milliseconds(100));
  report("t", "inprogress", 3);
  // Only the first update went out. The other two came 100 and 200 ms after it and were held, 3
  // taking the place of 2.
  EXPECT_EQ(reporter_->sent, (std::vector<std::string>{"t:inprogress:1@sender"}));
  flush();
  EXPECT_EQ(reporter_->sent.back(), "t:inprogress:3@sender");
  flush();  // nothing pending any more
  EXPECT_EQ(reporter_->sent.size(), 2u);
}

TEST_F(SignalingProgressTest, ThrottleWindowTerminalStatusesAndCase) {
  report("t", "inprogress", 1);
  clock_.advance(milliseconds(100));
  report("t", "Completed", 2);  // not terminal: letter case differs
  clock_.advance(milliseconds(800));
  report("t", "inprogress", 3);  // 900 ms after the last sent one: goes out, pending cleared
  clock_.advance(milliseconds(10));
  report("t", "inprogress", 4);  // held
  report("t", "completed", 5);   // terminal: at once, the held one is dropped
  flush();
  EXPECT_EQ(reporter_->sent,
            (std::vector<std::string>{"t:inprogress:1@sender", "t:inprogress:3@sender",
                                      "t:completed:5@sender"}));
}

TEST_F(SignalingProgressTest, TransfersAreThrottledIndependently) {
  // Updates to a fall at 0, 200, 400 and 600 ms, those to b at 100, 300, 500 and 700 ms, so within
  // each transfer the later ones come at most 600 ms after the first. A window shared by both
  // would have held back b's first update as well.
  for (int i = 0; i < 4; ++i) {
    report("a", "inprogress", i);
    clock_.advance(milliseconds(100));
    report("b", "inprogress", i);
    clock_.advance(milliseconds(100));
  }
  EXPECT_EQ(reporter_->sent,
            (std::vector<std::string>{"a:inprogress:0@sender", "b:inprogress:0@sender"}));
  clock_.advance(milliseconds(900));
  // Now 800 + 900 = 1700 ms after a's only sent update, well past the window.
  report("a", "inprogress", 9);
  EXPECT_EQ(reporter_->sent.back(), "a:inprogress:9@sender");
}

TEST_F(SignalingProgressTest, AnHourOfSilenceDropsTheOldPendingUpdate) {
  report("t", "inprogress", 1);
  report("t", "inprogress", 2);  // held
  clock_.advance(seconds(3601));
  report("u", "inprogress", 1);  // the sweep removes t's entry with its pending update
  // Had the sweep left t's entry in place, this flush would send its held update 2 as a third
  // message.
  flush();
  EXPECT_EQ(reporter_->sent,
            (std::vector<std::string>{"t:inprogress:1@sender", "u:inprogress:1@sender"}));
}

TEST_F(SignalingProgressTest, ReporterFailuresNeverReachTheProducer) {
  reporter_->fail = true;
  // A terminal status goes to the reporter without waiting, and report() in the fixture expects
  // success although the reporter returns kUnavailable.
  report("t", "failed", 0);
  EXPECT_EQ(reporter_->sent.size(), 1u);
}

TEST(SharedProgressTest, LatestAndPruning) {
  boost::asio::io_context io;
  testkit::ManualClock clock;
  auto shared = std::make_shared<SharedProgress>(clock);
  EXPECT_FALSE(run(io, shared_progress_snapshot(shared, "t")));
  EXPECT_TRUE(run(io, shared->report(update("t", "transferring", 1))));
  EXPECT_TRUE(run(io, shared->report(update("t", "transferring", 2))));
  EXPECT_EQ(run(io, latest_progress(shared, "t"))->completed_chunks, 2u);
  EXPECT_TRUE(run(io, shared->report(update("done", "completed", 10))));
  EXPECT_TRUE(run(io, shared->report(update("odd", "COMPLETED", 10))));

  // Terminal entries last 600 s: at 599 s "done" is still there, one second later the prune takes
  // it.
  clock.advance(seconds(599));
  run(io, prune_progress_state(shared));
  EXPECT_TRUE(run(io, latest_progress(shared, "done")));
  clock.advance(seconds(1));
  run(io, prune_progress_state(shared));
  EXPECT_FALSE(run(io, latest_progress(shared, "done")));
  EXPECT_TRUE(run(io, latest_progress(shared, "odd")));  // not terminal
  EXPECT_TRUE(run(io, latest_progress(shared, "t")));

  // 599 + 1 + (86400 - 601) = 86399 s since t and odd were reported, one second short of the day
  // after which entries without a terminal status go too.
  clock.advance(seconds(86400 - 601));
  run(io, prune_progress_state(shared));
  EXPECT_TRUE(run(io, latest_progress(shared, "t")));
  clock.advance(seconds(1));
  run(io, prune_progress_state(shared));
  EXPECT_TRUE(run(io, shared->all()).empty());
}

TEST(TeeProgressTest, BothSinksGetEveryUpdateAndFailuresAreSwallowed) {
  boost::asio::io_context io;
  testkit::ManualClock clock;
  auto failing = std::make_shared<FailingSink>();
  auto shared = std::make_shared<SharedProgress>(clock);
  TeeProgress tee(failing, shared);
  // The kIo errors of |failing| must neither surface here nor keep |shared| from getting the
  // update, which the last check reads back.
  EXPECT_TRUE(run(io, tee.report(update("t", "transferring", 3))));
  EXPECT_TRUE(run(io, tee.flush()));
  EXPECT_EQ(failing->reports, 1);
  EXPECT_EQ(failing->flushes, 1);
  EXPECT_EQ(run(io, latest_progress(shared, "t"))->completed_chunks, 3u);
}

TEST(TerminalStatusTest, ExactWords) {
  for (auto s : {"ready", "failed", "expired", "deleted", "completed", "cancelled"})
    EXPECT_TRUE(is_terminal_status(s));
  // A capital letter or a trailing space is enough to make a status non-terminal: nothing is
  // folded or trimmed.
  for (auto s : {"Ready", "pending", "inprogress", "completed ", ""})
    EXPECT_FALSE(is_terminal_status(s));
}

}  // namespace
}  // namespace tarnbeck::transfer
