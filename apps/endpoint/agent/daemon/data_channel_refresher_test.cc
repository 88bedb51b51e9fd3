#include "apps/endpoint/agent/daemon/data_channel_refresher.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using asio::ip::udp;

udp::endpoint at(const char* ip, std::uint16_t port) { return {make_address_v4(ip), port}; }

// Hands out the listeners queued in |next| (a bind error when empty) and records what the
// receiver is told to offer. |alive| counts the listeners not yet released.
struct FakeSource : DataChannelListenerSource {
  std::deque<std::optional<udp::endpoint>> next;  // each start's STUN mapping
  std::string bind_error;
  int starts = 0;
  std::vector<udp::endpoint> offered;  // the STUN mapping of each offer
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  bool stun = true;  // whether a STUN server is configured

  DataChannelListener make(std::optional<udp::endpoint> stun, std::uint16_t port) {
    DataChannelListener g;
    g.local = at("0.0.0.0", port);
    g.stun = stun;
    ++*alive;
    auto counter = alive;
    g.running = std::shared_ptr<void>(nullptr, [counter](void*) { --*counter; });
    return g;
  }

  asio::awaitable<Result<DataChannelListener>> start_data_channel_listener() override {
    ++starts;
    if (!bind_error.empty()) {
      co_return Error(Errc::kIo, "Failed to bind data channel socket: " + bind_error);
    }
    auto stun = next.front();
    next.pop_front();
    co_return make(stun, static_cast<std::uint16_t>(40000 + starts));
  }
  void offer(const DataChannelListener& listener) override {
    offered.push_back(listener.stun.value_or(udp::endpoint{}));
  }
  bool asks_stun() const override { return stun; }
};

struct Fixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<std::atomic<std::uint64_t>> active =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  DataChannelListeners listeners(std::optional<udp::endpoint> first_stun) {
    return DataChannelListeners(source, source->make(first_stun, 40000), active);
  }
};

std::optional<address_v4> ip(const char* text) { return make_address_v4(text); }

Result<void> refresh(DataChannelListeners& l, std::optional<address_v4> observed) {
  return testkit::run_sync(l.refresh_data_channel_listener(observed));
}

TEST(DataChannelListenersTest, BindsNothingWithoutAChangeOfAddress) {
  struct Case {
    const char* name;
    std::optional<udp::endpoint> advertised;
    std::optional<address_v4> observed;
    bool stun = true;
  };
  const Case cases[] = {
      {"same IPv4 address", at("198.51.100.7", 5000), ip("198.51.100.7")},
      {"nothing observed", at("198.51.100.7", 5000), std::nullopt},
      {"nothing observed, nothing advertised", std::nullopt, std::nullopt},
      // A new listener could learn no mapping either.
      {"no STUN server, nothing advertised", std::nullopt, ip("203.0.113.9"), false},
      {"no STUN server, another address", at("198.51.100.7", 5000), ip("203.0.113.9"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.source->stun = c.stun;
    testkit::LogCapture log("tarnbeck=debug");
    auto l = f.listeners(c.advertised);
    EXPECT_TRUE(refresh(l, c.observed).has_value()) << c.name;
    EXPECT_EQ(f.source->starts, 0) << c.name;
    EXPECT_EQ(l.advertised(), c.advertised) << c.name;
    EXPECT_TRUE(f.source->offered.empty()) << c.name;
    EXPECT_TRUE(log.matching("Data channel public IP changed").empty()) << c.name;
  }
}

TEST(DataChannelListenersTest, RebindsWhenTheAddressChanged) {
  struct Case {
    const char* name;
    std::optional<udp::endpoint> advertised;
    const char* logged_advertised;
  };
  const Case cases[] = {
      {"another IPv4 address", at("198.51.100.7", 5000), "198.51.100.7:5000"},
      {"an IPv6 candidate", udp::endpoint(asio::ip::make_address("2001:db8::1"), 5000),
       "2001:db8::1:5000"},
      {"no candidate yet", std::nullopt, "None"},
  };
  for (const auto& c : cases) {
    Fixture f;
    testkit::LogCapture log("tarnbeck=debug");
    auto l = f.listeners(c.advertised);
    f.source->next.push_back(at("203.0.113.9", 6000));
    ASSERT_TRUE(refresh(l, ip("203.0.113.9")).has_value()) << c.name;
    EXPECT_EQ(f.source->starts, 1) << c.name;
    EXPECT_EQ(l.advertised(), at("203.0.113.9", 6000)) << c.name;
    EXPECT_EQ(f.source->offered, std::vector<udp::endpoint>{at("203.0.113.9", 6000)}) << c.name;
    EXPECT_EQ(l.newest().local.port(), 40001) << c.name;
    EXPECT_EQ(
        log.matching(std::string("Data channel public IP changed before transfer: advertised=") +
                     c.logged_advertised + ", observed=203.0.113.9; refreshing listener")
            .size(),
        1u)
        << c.name;
    EXPECT_EQ(log.matching("Data channel listener refreshed before transfer on port 40001 with "
                           "STUN address 203.0.113.9:6000")
                  .size(),
              1u)
        << c.name;
    // No transfer was active: only the new listener is left running.
    EXPECT_EQ(*f.source->alive, 1) << c.name;

    // The same address again binds nothing.
    ASSERT_TRUE(refresh(l, ip("203.0.113.9")).has_value()) << c.name;
    EXPECT_EQ(f.source->starts, 1) << c.name;
  }
}

TEST(DataChannelListenersTest, AFailedRebindKeepsTheCurrentListener) {
  struct Case {
    const char* name;
    std::string bind_error;
    std::string want;
  };
  const Case cases[] = {
      {"no STUN mapping", "",
       "refreshed data channel listener has no STUN candidate; keeping current listener"},
      {"bind refused", "Address already in use",
       "failed to refresh data channel listener after public IP change: Failed to bind data "
       "channel socket: Address already in use"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto l = f.listeners(at("198.51.100.7", 5000));
    f.source->bind_error = c.bind_error;
    f.source->next.push_back(std::nullopt);
    auto got = refresh(l, ip("203.0.113.9"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    EXPECT_EQ(l.advertised(), at("198.51.100.7", 5000)) << c.name;
    EXPECT_EQ(l.generation_count(), 1u) << c.name;
    EXPECT_EQ(l.newest().local.port(), 40000) << c.name;
    EXPECT_TRUE(f.source->offered.empty()) << c.name;
    EXPECT_EQ(*f.source->alive, 1) << c.name;  // the new one was released at once
  }
}

TEST(DataChannelListenersTest, OlderListenersStayWhileATransferIsActive) {
  Fixture f;
  auto l = f.listeners(at("198.51.100.7", 5000));
  f.active->store(1);
  f.source->next.push_back(at("203.0.113.9", 6000));
  ASSERT_TRUE(refresh(l, ip("203.0.113.9")).has_value());
  EXPECT_EQ(l.generation_count(), 2u);
  EXPECT_EQ(*f.source->alive, 2);

  // Unchanged address, transfer still active: both stay.
  ASSERT_TRUE(refresh(l, ip("203.0.113.9")).has_value());
  EXPECT_EQ(l.generation_count(), 2u);

  // Once no transfer is active the next refresh releases all but the newest.
  f.active->store(0);
  ASSERT_TRUE(refresh(l, ip("203.0.113.9")).has_value());
  EXPECT_EQ(l.generation_count(), 1u);
  EXPECT_EQ(l.newest().local.port(), 40001);
  EXPECT_EQ(*f.source->alive, 1);
  EXPECT_EQ(f.source->starts, 1);
}

// ------------------------------------------------------------------ the refresh task

asio::awaitable<std::optional<address_v4>> answer_ip(std::optional<address_v4> ip) { co_return ip; }

asio::awaitable<std::optional<address_v4>> never_answer() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return make_address_v4("192.0.2.99");
}

// Runs the task with |probe| and makes |requests| concurrent refresher calls; returns their
// outcomes (as texts, "" for success) in the order they were made.
std::vector<std::string> run_requests(Fixture& f, DataChannelListeners listeners,
                                      PublicIpProbe probe, int requests,
                                      std::chrono::milliseconds limit = kPublicIpCheckLimit) {
  asio::io_context io;
  auto queue = std::make_shared<DataChannelRefreshQueue>(kDataChannelRefreshQueueCapacity);
  auto refresher = std::make_shared<DataChannelRefresher>(queue);
  auto task =
      spawn_task(io.get_executor(),
                 refresh_public_ip_candidate(std::move(listeners), queue, std::move(probe), limit),
                 "refresh under test");
  std::vector<std::string> outcomes(requests);
  int done = 0;
  for (int i = 0; i < requests; ++i) {
    asio::co_spawn(io, refresher->refresh_offer(), [&, i](std::exception_ptr, Result<void> r) {
      outcomes[i] = r ? "" : r.error().to_string();
      if (++done == requests) refresher.reset();  // the last holder ends the task
    });
  }
  io.run();
  EXPECT_TRUE(task.is_finished());
  (void)f;
  return outcomes;
}

TEST(DataChannelRefreshTaskTest, EachRequestChecksTheAddressInTurn) {
  Fixture f;
  f.source->next = {at("203.0.113.9", 6000)};
  // Nine at once: one more than the queue holds.
  auto outcomes = run_requests(
      f, f.listeners(at("198.51.100.7", 5000)),
      [] { return answer_ip(make_address_v4("203.0.113.9")); }, 9);
  EXPECT_EQ(outcomes, std::vector<std::string>(9, ""));
  // The first re-bound; every later one saw the new candidate and bound nothing.
  EXPECT_EQ(f.source->starts, 1);
  EXPECT_EQ(f.source->offered.size(), 1u);
}

TEST(DataChannelRefreshTaskTest, ASlowAddressCheckKeepsTheCandidate) {
  Fixture f;
  testkit::LogCapture log("tarnbeck=debug");
  auto outcomes = run_requests(
      f, f.listeners(at("198.51.100.7", 5000)), [] { return never_answer(); }, 1,
      std::chrono::milliseconds(1));
  EXPECT_EQ(outcomes, std::vector<std::string>{""});
  EXPECT_EQ(f.source->starts, 0);
  EXPECT_EQ(log.matching("Public IP check timed out before data channel offer; keeping current "
                         "candidate")
                .size(),
            1u);
}

TEST(DataChannelRefreshTaskTest, RefreshFailuresReachTheRequester) {
  Fixture f;
  f.source->next = {std::nullopt};
  auto outcomes = run_requests(
      f, f.listeners(at("198.51.100.7", 5000)),
      [] { return answer_ip(make_address_v4("203.0.113.9")); }, 1);
  EXPECT_EQ(outcomes, std::vector<std::string>{
                          "refreshed data channel listener has no STUN candidate; keeping "
                          "current listener"});
}

TEST(DataChannelRefreshTaskTest, AnEndedTaskAnswersAtOnce) {
  asio::io_context io;
  auto queue = std::make_shared<DataChannelRefreshQueue>(kDataChannelRefreshQueueCapacity);
  DataChannelRefresher refresher(queue);
  Fixture f;
  auto task = spawn_task(io.get_executor(),
                         refresh_public_ip_candidate(f.listeners(std::nullopt), queue,
                                                     [] { return answer_ip(std::nullopt); }),
                         "refresh under test");
  task.abort();
  io.run();
  io.restart();
  auto got = testkit::run_on(io, refresher.refresh_offer());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "data channel refresh task stopped");
}

TEST(DataChannelRefreshTaskTest, AnUnansweredRequestIsReported) {
  asio::io_context io;
  auto queue = std::make_shared<DataChannelRefreshQueue>(kDataChannelRefreshQueueCapacity);
  DataChannelRefresher refresher(queue);
  std::optional<Result<void>> got;
  asio::co_spawn(io, refresher.refresh_offer(),
                 [&](std::exception_ptr, Result<void> r) { got = std::move(r); });
  io.poll();
  // The task's side lets the request go without answering.
  auto request = queue->try_receive();
  ASSERT_TRUE(request.has_value());
  request.reset();
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().to_string(), "data channel refresh task dropped its response");
}

}  // namespace
}  // namespace tarnbeck::agent
