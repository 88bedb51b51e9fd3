/*
 * Checks ApiTransport without a server: one rebuild per failed generation under contention, the
 * spacing of warnings, the names of failures and the shape of the user agent. The warning test
 * passes chosen times to allow_failure_warning_at(), so it does not wait on the clock. The recycle
 * test builds real HTTP clients but sends nothing through them.
 */
#include "core/cloud/api_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "core/cloud/test_support.h"

namespace tarnbeck::cloud {
namespace {

using namespace std::chrono_literals;

TEST(ApiTransportTest, ConcurrentRecycleOfOneGenerationRebuildsOnce) {
  testing::LogCapture log;
  ApiTransport transport(ApiClientKind::kControl, 15s, 60s);
  ASSERT_TRUE(transport.recycle(0));
  ASSERT_TRUE(transport.recycle(1));
  ASSERT_TRUE(transport.recycle(2));
  auto before = transport.current();
  ASSERT_EQ(before.generation, 3u);

  std::atomic<int> rebuilt{0};
  // All ten threads name generation 3. Whichever takes the lock first moves it to 4, and the
  // others then find a mismatch, whatever the order.
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (transport.recycle(3)) ++rebuilt;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rebuilt.load(), 1);
  auto after = transport.current();
  EXPECT_EQ(after.generation, 4u);
  // |before| still owns the old client, so the new one cannot have been given the same address and
  // the pointers can be compared.
  EXPECT_NE(after.client, before.client);
  // A request that took generation 3 and fails now finds generation 4 and leaves it.
  EXPECT_FALSE(transport.recycle(3));
  EXPECT_EQ(transport.generation(), 4u);
  // Three recycles in the set-up and one in the race make four lines; a call that returns false
  // logs nothing.
  auto lines = log.matching("recycled API HTTP transport");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines.back().find("tarnbeck_core::api::transport"), std::string::npos);
  EXPECT_NE(lines.back().find("client_kind=Control generation=4"), std::string::npos);
}

TEST(ApiTransportTest, WarningsAtMostOncePerTenSeconds) {
  ApiTransport transport(ApiClientKind::kHeartbeat, 10s, 15s);
  auto first = transport.allow_failure_warning_at(0s);
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.suppressed, 0u);
  EXPECT_FALSE(transport.allow_failure_warning_at(3s).allowed);
  EXPECT_FALSE(transport.allow_failure_warning_at(7s).allowed);
  // 12 s have passed since the warning at 0 s, and the refusals at 3 s and 7 s make the count of
  // 2.
  auto later = transport.allow_failure_warning_at(12s);
  EXPECT_TRUE(later.allowed);
  EXPECT_EQ(later.suppressed, 2u);
  // A clock reading earlier than the last warning holds the warning back.
  EXPECT_FALSE(transport.allow_failure_warning_at(5s).allowed);
  // 22 s - 12 s is exactly 10 s, which is enough. The one held back is the reading at 5 s.
  auto exactly_ten = transport.allow_failure_warning_at(22s);
  EXPECT_TRUE(exactly_ten.allowed);
  EXPECT_EQ(exactly_ten.suppressed, 1u);
}

TEST(ApiTransportTest, ClassifiesTransportFailures) {
  struct Case {
    HttpError error;
    std::optional<std::string_view> want;
  };
  // The first two rows show that TLS wording in a cause wins over the kind, in any letter case.
  std::vector<Case> cases = {
      {{HttpErrorKind::kConnect,
        false,
        "Couldn't connect to server",
        {"Peer sent no Certificates"},
        {}},
       "tls"},
      {{HttpErrorKind::kOther,
        false,
        "error sending request",
        {"invalid peer certificate: UnknownIssuer"},
        {}},
       "tls"},
      {{HttpErrorKind::kConnect, false, "Couldn't connect to server", {}, {}}, "connect"},
      {{HttpErrorKind::kTimeout, true, "Timeout was reached", {}, {}}, "body_timeout"},
      {{HttpErrorKind::kTimeout, false, "Timeout was reached", {}, {}}, "timeout"},
      {{HttpErrorKind::kRequest, false, "Server returned nothing", {}, {}}, "request"},
      {{HttpErrorKind::kBody, true, "Failure when receiving data from the peer", {}, {}}, "body"},
      {{HttpErrorKind::kBuild, false, "URL using bad/illegal format or missing URL", {}, {}},
       std::nullopt},
      {{HttpErrorKind::kRedirect, false, "Number of redirects hit maximum amount", {}, {}},
       std::nullopt},
      {{HttpErrorKind::kDecode,
        false,
        "Unrecognized or bad HTTP Content or Transfer-Encoding",
        {},
        {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_transport_error(c.error), c.want) << c.error.to_string();
  }
}

TEST(ApiTransportTest, UserAgentNamesTheAgentVersion) {
  // regex_match must match the whole text: three version numbers, then a stamp of twelve digits.
  EXPECT_TRUE(
      std::regex_match(api_user_agent(), std::regex(R"(tarnbeck-agent/\d+\.\d+\.\d+\.\d{12})")))
      << api_user_agent();
}

}  // namespace
}  // namespace tarnbeck::cloud
