#include "core/base/async/resolve_within.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/base/async/test_util.h"
#include "testing/silent_name_server.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

TEST(ResolveWithinTest, AnswersOfTheResolverPassThrough) {
  struct Case {
    const char* host;
    const char* port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "3478", true},
      {"::1", "19302", true},
      {"127.0.0.1", "no-such-service-here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    asio::io_context io;
    auto got = start(io, resolve_udp_within(c.host, c.port, std::chrono::seconds(5)));
    io.run();
    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE(got->value().has_value()) << "reported as a timeout";
    const auto& [ec, results] = *got->value();
    if (!c.ok) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.begin()->endpoint().address().to_string(), c.host);
    EXPECT_EQ(std::to_string(results.begin()->endpoint().port()), c.port);
  }
}

constexpr char kSilentChild[] = "TARNBECK_RESOLVE_WITHIN_SILENT_CHILD";

// The system resolver alone would wait 30 s for the silent name server.
TEST(ResolveWithinTest, SilentNameServerEndsTheWaitAtTheDeadline) {
  if (std::getenv(kSilentChild) == nullptr) {
    testkit::rerun_with_silent_name_server(
        kSilentChild, "ResolveWithinTest.SilentNameServerEndsTheWaitAtTheDeadline");
    return;
  }
  testkit::SilentNameServer dns;
  if (!dns.mounted()) GTEST_SKIP() << dns.failure();
  asio::io_context io;
  const auto began = std::chrono::steady_clock::now();
  auto got =
      start(io, resolve_udp_within(testkit::kUnresolvableName, "3478", std::chrono::seconds(1)));
  while (!got->has_value() && io.run_one() > 0) {
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(got->value().has_value()) << "the look-up ended before its deadline";
  EXPECT_LT(waited, std::chrono::seconds(10));

  // The abandoned look-up is still running: once refused, its late result lands in state of its
  // own while the waiter is long gone, and the context runs out of work.
  dns.start_refusing();
  io.restart();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20))
      << "the refused look-up did not end";
}

constexpr char kTogetherChild[] = "TARNBECK_RESOLVE_WITHIN_TOGETHER_CHILD";

// Look-ups started together run at once, each to its own deadline: a name the name server
// leaves unanswered holds up no other, and a second wait for that name shares its look-up.
TEST(ResolveWithinTest, UnansweredLookUpHoldsUpNoOther) {
  using std::chrono::seconds;
  if (std::getenv(kTogetherChild) == nullptr) {
    testkit::rerun_with_silent_name_server(kTogetherChild,
                                           "ResolveWithinTest.UnansweredLookUpHoldsUpNoOther");
    return;
  }
  testkit::SilentNameServer dns;
  if (!dns.mounted()) GTEST_SKIP() << dns.failure();
  asio::io_context io;
  auto short_wait = start(io, resolve_udp_within(testkit::kUnresolvableName, "3478", seconds(1)));
  auto long_wait = start(io, resolve_udp_within(testkit::kUnresolvableName, "3478", seconds(120)));
  auto literal = start(io, resolve_udp_within("127.0.0.1", "3478", seconds(20)));
  auto run_until = [&io](const auto& slot) {
    while (!slot->has_value() && io.run_one() > 0) {
    }
    return slot->has_value();
  };

  ASSERT_TRUE(run_until(literal));
  ASSERT_TRUE(literal->value().has_value()) << "waited behind the unanswered look-up";
  const auto& [ec, results] = *literal->value();
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.begin()->endpoint().address().to_string(), "127.0.0.1");

  ASSERT_TRUE(run_until(short_wait));
  EXPECT_FALSE(short_wait->value().has_value()) << "the unanswered look-up ended";
  EXPECT_FALSE(long_wait->has_value()) << "ended with the other wait's deadline";

  // Once refused, the look-up ends, and the wait still on it gets the refusal.
  dns.start_refusing();
  ASSERT_TRUE(run_until(long_wait));
  ASSERT_TRUE(long_wait->value().has_value()) << "the refused look-up did not end";
  EXPECT_TRUE(std::get<0>(*long_wait->value()));
}

}  // namespace
}  // namespace tarnbeck
