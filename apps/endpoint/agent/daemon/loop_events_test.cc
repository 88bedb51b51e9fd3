// The loop's sources: what they forward, in which order, and that stop() ends them.
#include "apps/endpoint/agent/daemon/loop_events.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "core/peer/identity_key.h"
#include "testing/log_capture.h"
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

// Each node event is written once, with its own text and level, under the daemon's target.
TEST(LoopEventsTest, NodeEventLinesAndLevels) {
  const p2p::PeerId peer =
      p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  const std::string id = peer.to_base58();
  struct Case {
    p2p::NodeEvent event;
    std::string level;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{p2p::NodeEvent::PeerConnected{peer}}, " INFO", "[P2P] Peer connected: " + id},
      {{p2p::NodeEvent::PeerDisconnected{peer}}, " INFO", "[P2P] Peer disconnected: " + id},
      {{p2p::NodeEvent::ConnectionError{"unknown", "refused"}},
       " WARN",
       "[P2P] Connection error to unknown: refused"},
      {{p2p::NodeEvent::ListenAddress{"/ip4/127.0.0.1/tcp/4001"}},
       " INFO",
       "[P2P] Now listening on: /ip4/127.0.0.1/tcp/4001"},
      {{p2p::NodeEvent::ListenAddressExpired{"/ip4/127.0.0.1/tcp/4001"}},
       " WARN",
       "[P2P] Listen address expired: /ip4/127.0.0.1/tcp/4001"},
  };
  for (const Case& c : cases) {
    // The agent's own filter: what it writes at info must reach the log without debug on.
    testkit::LogCapture log("tarnbeck=info,tarnbeck_agent=info");
    log_node_event(c.event);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_NE(lines[0].find(c.level + " tarnbeck_agent::daemon"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.text)) << lines[0];
  }
}

}  // namespace
}  // namespace tarnbeck::agent
