// The drain of running transfers at shutdown: it waits for sends under way, and never for a send
// that only waits between two attempts.
#include "apps/endpoint/agent/daemon/transfer_drain.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/async/notify.h"
#include "core/base/async/test_util.h"
#include "testing/log_capture.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;

// A send that works until |step| rings, then, when |then_pause|, waits between attempts until
// |release| rings, and ends.
asio::awaitable<void> send(ActiveTransfers& active, std::string id, Notify& step, bool then_pause,
                           Notify& release) {
  (void)co_await step.wait();
  if (then_pause) {
    tasks::PauseMark mark(active, id);
    (void)co_await release.wait();
  }
}

// A send that waits between attempts from the start until |release| rings.
asio::awaitable<void> waiting_send(ActiveTransfers& active, std::string id, Notify& release) {
  tasks::PauseMark mark(active, id);
  (void)co_await release.wait();
}

// Runs what is ready, until only timers are left.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

struct DrainCase {
  const char* name;
  bool pausing_from_the_start;  // else the send is under way when the drain begins
  bool then_pause;              // an send under way that fails and waits to try again
  bool waited_for;              // the drain waits until the send rings |step|
};

TEST(TransferDrainTest, WaitsForSendsUnderWayButNotForOnesWaitingToRetry) {
  const DrainCase cases[] = {
      {"waiting to retry when the drain begins", true, false, false},
      {"under way, then waiting to retry", false, true, true},
      {"under way until it ends", false, false, true},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log("tarnbeck_agent=debug");
    asio::io_context io;
    ActiveTransfers active;
    pipe::TransferTasks pipe_sends;
    Notify step, release;
    const std::string id = "t-1";
    auto task = c.pausing_from_the_start ? waiting_send(active, id, release)
                                         : send(active, id, step, c.then_pause, release);
    active.handles[id] = spawn_task(io.get_executor(), std::move(task), "send");
    settle(io);

    const DaemonClock clock;
    auto drained = testkit::start(io, drain_transfers(clock, active, pipe_sends));
    settle(io);
    if (c.waited_for) {
      EXPECT_FALSE(*drained) << "the drain did not wait for the send under way";
      EXPECT_EQ(log.matching("Draining 1 active transfer(s) (up to 300s)...").size(), 1u);
      step.notify_one();
      settle(io);
    } else {
      EXPECT_TRUE(log.matching("Draining").empty());
      EXPECT_EQ(log.matching("Not waiting for 1 transfer(s) that wait to try again").size(), 1u);
    }
    // Done without the limit passing: a send waiting to retry is still there, not waited for.
    EXPECT_TRUE(*drained);
    EXPECT_TRUE(active.handles.empty());
    EXPECT_EQ(tasks::transfer_is_pausing(active, id), c.pausing_from_the_start || c.then_pause);
    release.notify_one();
    settle(io);
    EXPECT_FALSE(tasks::transfer_is_pausing(active, id));
  }
}

}  // namespace
}  // namespace tarnbeck::agent
