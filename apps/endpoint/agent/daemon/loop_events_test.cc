// The loop's sources: what they forward, in which order, and that stop() ends them.
#include "apps/endpoint/agent/daemon/loop_events.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "testing/run_sync.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;

// Two sources feed one loop channel of capacity 1: a wake-up signal and a status queue holding
// two updates. Returns what the loop saw, one text per event, then stops the sources.
asio::awaitable<std::vector<std::string>> run_two_sources() {
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<LoopChannel>(1);
  auto logout = std::make_shared<Notify>();
  auto statuses = std::make_shared<Channel<TransferStatusUpdate>>(4);
  LoopSources sources(ex, events);
  sources.add(notify_source(logout, events, LoopEvent::Kind::kLogout), "logout signal");
  sources.add(status_source(statuses, events), "transfer status");

  for (const char* id : {"t1", "t2"}) {
    TransferStatusUpdate update;
    update.transfer_id = id;
    EXPECT_TRUE(statuses->try_send(std::move(update)));
  }
  logout->notify_one();

  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    Result<LoopEvent> event = co_await next_event(events);
    if (!event) break;
    if (event->kind == LoopEvent::Kind::kLogout) {
      seen.push_back("logout");
    } else if (event->kind == LoopEvent::Kind::kTransferStatus && event->status) {
      seen.push_back("status " + event->status->transfer_id);
    } else {
      seen.push_back("other");
    }
  }
  co_await sources.stop();
  co_return seen;
}

TEST(LoopEventsTest, SourcesForwardEveryInputInOrderAndStop) {
  std::vector<std::string> seen = testkit::run_sync(run_two_sources());
  ASSERT_EQ(seen.size(), 3u);
  // The sources interleave freely; each keeps its own order and nothing is lost or doubled.
  std::vector<std::string> statuses;
  int logouts = 0;
  for (const std::string& s : seen) {
    if (s == "logout") {
      ++logouts;
    } else {
      statuses.push_back(s);
    }
  }
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(statuses, (std::vector<std::string>{"status t1", "status t2"}));
}

}  // namespace
}  // namespace tarnbeck::agent
