#include "core/sync/shuttle/pack_presign_batcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async/spawn.h"
#include "core/cloud/test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

TEST(PackPresignAnswerTest, EveryRequestGetsExactlyOneUrl) {
  using Urls = std::vector<cloud::BatchPresignUrl>;
  struct Case {
    const char* name;
    Urls urls;
    std::string error;  // empty: ok
  };
  const Case cases[] = {
      {"reverse order", Urls{{2, "u2"}, {1, "u1"}, {0, "u0"}}, ""},
      {"out of range", Urls{{0, "u0"}, {3, "u3"}},
       "batch micro-pack upload presign returned out-of-range index 3"},
      {"duplicate", Urls{{1, "a"}, {1, "b"}},
       "batch micro-pack upload presign returned duplicate index 1"},
      {"omitted", Urls{{0, "u0"}, {2, "u2"}}, "batch micro-pack upload presign omitted index 1"},
      {"empty", Urls{}, "batch micro-pack upload presign omitted index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases ask for three URLs, so 3 is the lowest index out of range, and an empty answer
    // already fails at index 0.
    auto r = validate_pack_presign_answer(3, c.urls);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (std::vector<std::string>{"u0", "u1", "u2"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

class PackPresignBatcherTest : public cloud::testing::StandInTest {
 protected:
  // Requests a URL for each pack id at once, closes the channel, and runs everything.
  std::vector<Result<std::string>> request_all(const std::vector<std::string>& ids,
                                               std::optional<std::string> prefix) {
    asio::io_context io;
    auto requests = std::make_shared<PackPresignChannel>(8);
    cloud::ApiClient client =
        cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    client.set_delay_scale_for_testing(0.001);
    auto batcher = run_presign_batcher(requests, client, "p7", prefix, samples_);
    spawn_detached(io.get_executor(), std::move(batcher), "pack presign batcher");
    std::vector<Result<std::string>> out(ids.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The sizes differ by position (100, 101, 102), which gives the batch a total that can be
      // checked.
      auto ask = request_pack_upload_url(requests, ids[i], 100 + i);
      // Results are stored by index, so they keep the order of |ids| whichever requester finishes
      // first. The captured locals stay alive because io.run() returns before they go out of
      // scope.
      asio::co_spawn(io, std::move(ask), [&, i](std::exception_ptr, Result<std::string> r) {
        out[i] = std::move(r);
        // Closing earlier could turn a request not yet queued into a "stopped before request"
        // error. |ids| must not be empty, since only this callback closes the channel.
        if (++done == ids.size()) requests->close();
      });
    }
    io.run();
    return out;
  }
  // Shared by all request_all calls of one test, so the totals add up across them.
  std::shared_ptr<LatencySamples> samples_ = std::make_shared<LatencySamples>();
};

TEST_F(PackPresignBatcherTest, OneBatchAnswersEachRequesterWithItsOwnKey) {
  testkit::LogCapture log("tarnbeck=info");
  const std::vector<std::string> ids = {std::string(64, 'a'), "ab12" + std::string(60, 'c'),
                                        std::string(64, 'e')};
  auto urls = request_all(ids, std::nullopt);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(urls[i]) << urls[i].error().to_string();
    // The first four characters of the id form two directory levels: the id beginning with ab12 is
    // expected under packs/ab/12/. The ids made of one repeated letter could not reveal a swap of
    // the two levels.
    EXPECT_NE(urls[i]->find("sync/pairs/p7/packs/" + ids[i].substr(0, 2) + "/" +
                            ids[i].substr(2, 2) + "/" + ids[i]),
              std::string::npos)
        << *urls[i];
  }
  const auto lines = log.matching("[ShuttlePresign]");
  // One line for three requesters shows that they shared a single presign call.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("role=sender pair=p7 kind=micro-packs request=1 items=3 latency_ms="),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("http"), std::string::npos);  // no URL in the log
  // Read before the second request_all adds its own sample: 100 + 101 + 102 = 303.
  EXPECT_EQ(samples_->latency_summary().total_bytes, 303u);

  // With a payload prefix, the packs/ part follows that prefix instead of sync/pairs/p7/.
  auto prefixed = request_all({ids[0]}, "sync/pairs/p7/payloads/endpoint-e1/v5/");
  ASSERT_TRUE(prefixed[0]);
  EXPECT_NE(prefixed[0]->find("sync/pairs/p7/payloads/endpoint-e1/v5/packs/aa/aa/" + ids[0]),
            std::string::npos);
}

TEST_F(PackPresignBatcherTest, ARefusedBatchFailsEveryRequesterWithOneText) {
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/r2/presign-upload",
      Json::array({{{"status", 400}, {"json", {{"success", false}, {"error", "bad keys"}}}}})));
  auto urls = request_all({std::string(64, 'a'), std::string(64, 'b')}, std::nullopt);
  ASSERT_FALSE(urls[0]);
  ASSERT_FALSE(urls[1]);
  EXPECT_EQ(urls[0].error().to_string(), urls[1].error().to_string());
  // The 2 in the text shows that both requests were in the refused batch; separate batches would
  // each name 1.
  EXPECT_EQ(urls[0].error().to_string().rfind("batch presign upload for 2 micro-pack(s): ", 0), 0u)
      << urls[0].error().to_string();
}

}  // namespace
}  // namespace tarnbeck::shuttle
