#include "core/objectstore/ranged_download.h"

#include <gtest/gtest.h>

#include "core/cloud/test_support.h"
#include "core/objectstore/test_support.h"

namespace tarnbeck::objectstore {
namespace {

using namespace std::chrono_literals;
using cloud::testing::StandInTest;
using testkit::run_sync;

// 3932160 / 32768 is exactly 120, the last size at which the floor of 120 s decides. One byte more
// rounds up to 121 s, which pins the ceiling division, and 16777216 / 32768 gives 512 s.
TEST(RangedDownload, TimeoutGrowsWithTheBody) {
  EXPECT_EQ(r2_download_timeout(0), 120s);
  EXPECT_EQ(r2_download_timeout(3932160), 120s);  // 3.75 MiB
  EXPECT_EQ(r2_download_timeout(3932161), 121s);
  EXPECT_EQ(r2_download_timeout(16777216), 512s);
}

// The cases follow the order of the parser's checks: unit, separators, the three numbers, then
// geometry. "+-9" fails at the start because a sign without digits is no number, and
// 18446744073709551616 is 2^64, one more than the largest 64-bit value. "0-100/100" parses but
// fails on geometry, since the inclusive end must stay below the total.
TEST(RangedDownload, ContentRangeParsing) {
  struct Case {
    std::optional<std::string> header;
    std::optional<ContentRange> want;
    std::string error;
  };
  const Case cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}, ""},
      {"bytes +5-+9/+10", ContentRange{5, 9, 10}, ""},
      {"bytes 5-4/100", std::nullopt, "Invalid R2 Content-Range geometry: bytes 5-4/100"},
      {"bytes 0-100/100", std::nullopt, "Invalid R2 Content-Range geometry: bytes 0-100/100"},
      {"bytes 0-99/*", std::nullopt, "Invalid R2 Content-Range total: bytes 0-99/*"},
      {"items 0-99/100", std::nullopt, "Invalid R2 Content-Range unit: items 0-99/100"},
      {"bytes 0-99", std::nullopt, "Invalid R2 Content-Range: bytes 0-99"},
      {"bytes 099/100", std::nullopt, "Invalid R2 Content-Range: bytes 099/100"},
      {"bytes +-9/100", std::nullopt, "Invalid R2 Content-Range start: bytes +-9/100"},
      {"bytes 0-x/100", std::nullopt, "Invalid R2 Content-Range end: bytes 0-x/100"},
      {"bytes 0-1/18446744073709551616", std::nullopt,
       "Invalid R2 Content-Range total: bytes 0-1/18446744073709551616"},
      {"bytes 0-1/5\x01", std::nullopt, "R2 range response missing Content-Range"},
      {std::nullopt, std::nullopt, "R2 range response missing Content-Range"},
  };
  for (const auto& c : cases) {
    cloud::HeaderList headers = {{"ETag", "\"x\""}};
    // The lower-case name here and "Content-Range" further down must both be found, so the lookup
    // may not depend on letter case. The ETag entry in front shows that other headers are passed
    // over.
    if (c.header) headers.emplace_back("content-range", *c.header);
    auto got = parse_content_range(headers);
    if (c.want) {
      ASSERT_TRUE(got) << *c.header << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.header.value_or("<none>");
      EXPECT_EQ(got.error(), c.error);
    }
  }
  cloud::HeaderList at5 = {{"Content-Range", "bytes 5-9/10"}};
  EXPECT_TRUE(check_range_start(at5, 5));
  EXPECT_EQ(check_range_start(at5, 0).error(), "R2 range response started at 5, expected 0");
}

TEST(RangedDownload, Stripes) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The end argument is exclusive while the pairs are inclusive: [10, 15) in twos leaves a last
  // piece of one byte, {14, 14}.
  EXPECT_EQ(stripe_ranges(10, 15, 2), (R{{10, 11}, {12, 13}, {14, 14}}));
  EXPECT_EQ(stripe_ranges(10, 10, 2), R{});
  EXPECT_EQ(stripe_ranges(0, 10, 0), R{});
  EXPECT_EQ(stripe_ranges(0, 5 * 1048576, kStripeSize),
            (R{{0, 2097151}, {2097152, 4194303}, {4194304, 5242879}}));
  // A stripe that would run past the largest offset stops at the end.
  EXPECT_EQ(stripe_ranges(UINT64_MAX - 3, UINT64_MAX, 8), (R{{UINT64_MAX - 3, UINT64_MAX - 1}}));
}

class StripeTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    content_.resize(100);
    // Each byte holds its own offset, so a stripe taken from the wrong place differs from the
    // expected substring even when its length is right.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i);
    auto put = cloud().presign("PUT", "transfers/t/chunk-0", 900s);
    ASSERT_TRUE(put);
    ASSERT_EQ(cloud().request("PUT", *put, content_)->status, 200);
    auto get = cloud().presign("GET", "transfers/t/chunk-0", 900s);
    ASSERT_TRUE(get);
    url_ = *get;
    auto client = cloud::HttpClient::create({});
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Both s and e are inclusive, so fetch(10, 19, 100) asks for ten bytes. The manual timing is
  // built on timing_, which must therefore outlive the call; as a fixture member it does.
  Expected<std::string, std::string> fetch(std::uint64_t s, std::uint64_t e, std::uint64_t total,
                                           std::string url = {}) {
    StripeRequest r{url.empty() ? url_ : url, client_, s, e, total, 15000ms};
    return run_sync(fetch_striped_range(std::move(r), testing::manual_receive_timing(timing_)));
  }
  // Each step answers one GET of the fixture's object, in order; once the steps are used up, the
  // stored bytes are served again. A failed assertion here returns from this helper only, not from
  // the test that called it.
  void script(nlohmann::json steps) {
    ASSERT_TRUE(cloud().script("GET", "/objects/transfers/t/chunk-0", steps));
  }
  std::string content_;
  std::string url_;
  std::shared_ptr<cloud::HttpClient> client_;
  testing::ManualTiming timing_;
};

TEST_F(StripeTest, ReturnsExactlyTheStripeAndAsksForItOnAClosingConnection) {
  auto got = fetch(10, 19, 100);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, content_.substr(10, 10));
  std::vector<nlohmann::json> gets;
  // The upload in SetUp is among the recorded requests too, so only GETs are counted. Exactly one
  // shows that a good answer causes no further attempt.
  for (auto& e : requests()) {
    if (e["method"] == "GET") gets.push_back(e);
  }
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["headers"]["range"], "bytes=10-19");
  EXPECT_EQ(gets[0]["headers"]["connection"], "close");
}

TEST_F(StripeTest, RetryableStatusesAreTriedThreeTimesWithGrowingPauses) {
  // Two failures use up two attempts and the third gets the real bytes, so both pauses, 100 ms and
  // 200 ms, are taken before the success.
  script({{{"status", 503}}, {{"status", 503}}});
  auto got = fetch(0, 9, 100);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, content_.substr(0, 10));
  EXPECT_EQ(timing_.taken(), (std::vector<std::chrono::milliseconds>{100ms, 200ms}));

  // Three different retryable statuses use up all attempts. The error quotes the last one, 408,
  // not the first.
  script({{{"status", 500}}, {{"status", 429}}, {{"status", 408}}});
  auto failed = fetch(0, 9, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "R2 striped range 0-9 failed after 3 attempts: R2 striped range returned 408 Request "
            "Timeout, expected 206");
}

// Each case scripts a single bad answer and expects its own error text with no pause taken. In the
// length case the header is right and only the body is a byte short, so the header check alone
// can't catch it; in the last case the body has the right length but no Content-Range comes with
// it.
TEST_F(StripeTest, FinalFailuresAreNotRetried) {
  struct Case {
    nlohmann::json step;
    std::uint64_t total;
    std::string error;
  };
  const Case cases[] = {
      // The whole object instead of the range.
      {{{"status", 200}, {"body", std::string(100, 'x')}},
       100,
       "R2 striped range returned 200 OK, expected 206"},
      {{{"status", 403}}, 100, "R2 striped range returned 403 Forbidden, expected 206"},
      {{{"status", 206},
        {"body", std::string(10, 'x')},
        {"headers", {{"Content-Range", "bytes 0-9/99"}}}},
       100,
       "R2 striped Content-Range mismatch: got 0-9/99, expected 0-9/100"},
      {{{"status", 206},
        {"body", std::string(9, 'x')},
        {"headers", {{"Content-Range", "bytes 0-9/100"}}}},
       100,
       "R2 striped range length mismatch: got 9, expected 10"},
      {{{"status", 206}, {"body", std::string(10, 'x')}},
       100,
       "R2 range response missing Content-Range"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().reset());
    script(nlohmann::json::array({c.step}));
    // Cleared for each case, so that the check for no pauses speaks of this fetch alone.
    timing_.sleeps.clear();
    auto got = fetch(0, 9, c.total, url_);
    ASSERT_FALSE(got) << c.step.dump();
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(timing_.taken().empty());
  }
}

TEST_F(StripeTest, ABodyThatIsNotTheStripeIsRefusedAsItArrives) {
  // Each answer sends more than the stripe and then holds the rest until released: the refusal
  // comes from what is already there, not from the whole body or the time limit.
  struct Case {
    int status;
    // Only the start of the text is compared, because the number of bytes received before the
    // refusal depends on how the body arrives.
    std::string error_start;
  };
  const Case cases[] = {
      {206, "R2 striped range length mismatch: got "},
      {200, "R2 striped range returned 200 OK, expected 206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    timing_.sleeps.clear();
    script({{{"status", c.status},
             {"body", std::string(65536, 'x')},
             {"headers", {{"Content-Range", "bytes 0-9/100"}}},
             {"stall_after", 32768},
             {"stall", "long-stripe"}}});
    auto got = fetch(0, 9, 100);
    // Released before the result is checked: a failed assertion leaves the test at once and would
    // otherwise leave the answer held.
    ASSERT_TRUE(cloud().control("POST", "release", {{"name", "long-stripe"}}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    EXPECT_TRUE(timing_.taken().empty());
  }
  // A body of exactly the stripe's length is taken.
  auto exact = fetch(10, 19, 100);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, content_.substr(10, 10));
}

TEST_F(StripeTest, CutBodyIsRetriedAndNoErrorShowsTheUrl) {
  // One drop for each of the three attempts; with fewer, a later attempt would be answered in full
  // and the fetch would succeed. Three bytes are well short of the 50 asked for, so each attempt
  // ends while its body is being read.
  script({{{"drop_after", 3}}, {{"drop_after", 3}}, {{"drop_after", 3}}});
  auto got = fetch(0, 49, 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("failed after 3 attempts: TarnBeck transfer network error"),
            std::string::npos)
      << got.error();
  // X-Amz begins the names of the query parameters that carry a presigned URL's signature, and
  // /objects/ is part of its path, so finding either would mean that the URL had reached the error
  // text.
  EXPECT_EQ(got.error().find("X-Amz"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("/objects/"), std::string::npos) << got.error();
}

// No request is sent; the limits are read back from the options the client was built with. Zero
// idle connections means a recovery request can't be handed a connection left over from an earlier
// one.
TEST(RangedDownload, FreshClientKeepsNoConnection) {
  auto client = fresh_r2_client();
  ASSERT_TRUE(client);
  const auto& o = (*client)->options();
  EXPECT_EQ(o.max_idle_connections, 0);
  EXPECT_TRUE(o.http1_only);
  EXPECT_TRUE(o.tcp_nodelay);
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.request_timeout, 120s);
}

}  // namespace
}  // namespace tarnbeck::objectstore
