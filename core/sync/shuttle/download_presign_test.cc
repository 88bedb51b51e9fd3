/*
 * Runs the presign stage against the fixture's test cloud and checks both the URLs returned and
 * the requests that reached it. The presign helper drives the coroutine to its end on an
 * io_context of its own, so to the tests it is a plain blocking call. Scripted answers, set before
 * the call that should receive them, produce gaps, bad indexes, refusals and held replies. The
 * last test runs the stage on a second thread, since it has to act while requests are pending.
 */
#include "core/sync/shuttle/download_presign.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "core/cloud/test_support.h"
#include "core/sync/shuttle/object_download.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPresignPath = "/api/storage/r2/presign-download";
const std::string kPack = "abcd" + std::string(60, 'e');

std::vector<std::string> hex_ids(std::size_t n) {
  std::vector<std::string> ids;
  // Counts from 1 and pads to 64 hex digits, so the ids are distinct and start with zeros:
  // ids[200] is 201, which ends in c9.
  for (std::size_t i = 0; i < n; ++i) ids.push_back(fmt::format("{:064x}", i + 1));
  return ids;
}

class DownloadPresignTest : public cloud::testing::StandInTest {
 protected:
  cloud::ApiClient client() {
    cloud::ApiClient c = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    c.set_delay_scale_for_testing(0.001);
    return c;
  }
  Result<DownloadPresignOutcome> presign(DownloadKind kind, std::vector<std::string> ids,
                                         std::optional<std::string> prefix = std::nullopt) {
    asio::io_context io;
    Result<DownloadPresignOutcome> out;
    const cloud::ApiClient api = client();  // the stage holds it by reference
    asio::co_spawn(
        io, presign_downloads(api, kind, "p1", std::move(prefix), std::move(ids)),
        [&](std::exception_ptr, Result<DownloadPresignOutcome> r) { out = std::move(r); });
    // Returns once the io_context has no work left; by then the completion handler has filled
    // |out|.
    io.run();
    return out;
  }
  std::vector<Json> presign_requests() {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r["path"] == kPresignPath) out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
};

TEST_F(DownloadPresignTest, BatchesOfTwoHundredAndTheirKeys) {
  testkit::LogCapture log("tarnbeck=info");
  // An empty list returns before any batch is made, so there is neither a request nor a log line.
  auto none = presign(DownloadKind::kChunks, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->urls.empty());
  EXPECT_TRUE(presign_requests().empty());
  EXPECT_TRUE(log.matching("[ShuttlePresign]").empty());

  const auto ids = hex_ids(201);
  auto got = presign(DownloadKind::kChunks, ids);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->urls.size(), 201u);
  const auto sent = presign_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The two requests run at the same time and may arrive in either order, so the sizes are sorted
  // and the key is taken from whichever request holds just one.
  std::vector<std::size_t> sizes{sent[0]["keys"].size(), sent[1]["keys"].size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 200}));
  EXPECT_EQ(sent[0]["keys"].size() == 1 ? sent[0]["keys"][0] : sent[1]["keys"][0],
            "sync/pairs/p1/chunks/00/00/" + ids[200]);
  EXPECT_EQ(log.matching("kind=chunks request=1 items=200").size(), 1u);
  EXPECT_EQ(log.matching("kind=chunks request=2 items=1").size(), 1u);

  // Clears the recorded requests, so that the count below covers the pack call alone.
  ASSERT_TRUE(cloud().reset());
  auto packs = presign(DownloadKind::kMicroPacks, {kPack}, "sync/pairs/p1/payloads/endpoint-e/v3/");
  ASSERT_TRUE(packs) << packs.error().to_string();
  ASSERT_EQ(presign_requests().size(), 1u);
  EXPECT_EQ(presign_requests()[0]["keys"][0],
            "sync/pairs/p1/payloads/endpoint-e/v3/packs/ab/cd/" + kPack);
}

TEST_F(DownloadPresignTest, AnswersWithGapsAndBadIndexes) {
  const auto ids = hex_ids(3);
  const auto answer = [](Json urls) {
    return Json::array({{{"json", {{"success", true}, {"data", {{"urls", std::move(urls)}}}}}}});
  };
  // Entries left out get no URL; the stage still succeeds.
  ASSERT_TRUE(cloud().script("POST", std::string(kPresignPath),
                             answer(Json::array({{{"index", 1}, {"url", "u1"}}}))));
  auto partial = presign(DownloadKind::kChunks, ids);
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_EQ(partial->urls, (std::map<std::string, std::string>{{ids[1], "u1"}}));

  // Three ids allow the indexes 0 to 2, so 3 is the first one out of range.
  ASSERT_TRUE(cloud().script("POST", std::string(kPresignPath),
                             answer(Json::array({{{"index", 3}, {"url", "u3"}}}))));
  auto chunks = presign(DownloadKind::kChunks, ids);
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().to_string(), "batch download presign returned out-of-range index 3");
  ASSERT_TRUE(cloud().script("POST", std::string(kPresignPath),
                             answer(Json::array({{{"index", 9}, {"url", "u9"}}}))));
  auto packs = presign(DownloadKind::kMicroPacks, {kPack});
  ASSERT_FALSE(packs);
  EXPECT_EQ(packs.error().to_string(), "batch micro-pack presign returned out-of-range index 9");
}

// A presign the cloud refuses with an error envelope fails with the cloud's reason.
TEST_F(DownloadPresignTest, RefusalsCarryTheCloudsReason) {
  // The reason sits in the body of a 400 response; the expected messages carry it behind the text
  // that names the batch.
  const Json refusal =
      Json::array({{{"status", 400}, {"json", {{"success", false}, {"error", "key refused"}}}}});
  ASSERT_TRUE(cloud().script("POST", std::string(kPresignPath), refusal));
  auto batch = presign(DownloadKind::kChunks, hex_ids(2));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(), "batch presign download for 2 chunk(s): key refused");
  ASSERT_TRUE(cloud().script("POST", std::string(kPresignPath), refusal));
  auto packs = presign(DownloadKind::kMicroPacks, {kPack});
  ASSERT_FALSE(packs);
  EXPECT_EQ(packs.error().to_string(), "batch presign download for 1 micro-pack(s): key refused");

  // A single object is presigned through another endpoint, and the caller's own text starts the
  // error message.
  ASSERT_TRUE(cloud().script("POST", "/api/storage/presign/download", refusal));
  const cloud::ApiClient api = client();
  auto single = testkit::run_sync(presign_object_download(
      api, "sync/pairs/p1/packs/ab/cd/" + kPack, "presign download for micro-pack " + kPack,
      "presign_download_key returned no data for micro-pack"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().to_string(),
            "presign download for micro-pack " + kPack + ": key refused");

  // The next honest answer is served.
  ASSERT_TRUE(presign(DownloadKind::kChunks, hex_ids(1)));
}

// Four requests in flight at most, and the fifth starts as soon as any one of them is answered,
// while the other three are still waiting.
TEST_F(DownloadPresignTest, TheNextBatchStartsWhenAnyOneFinishes) {
  // Four replies are scripted: one is held under the name first, three under rest. Releasing them
  // separately frees a single slot while the other three stay busy. The fifth request has no
  // script and gets the ordinary answer.
  ASSERT_TRUE(cloud().script(
      "POST", std::string(kPresignPath),
      Json::array(
          {{{"hold", "first"}}, {{"hold", "rest"}}, {{"hold", "rest"}}, {{"hold", "rest"}}})));
  const auto ids = hex_ids(5 * 200);
  std::optional<Result<DownloadPresignOutcome>> got;
  std::thread stage([&] { got = presign(DownloadKind::kChunks, ids); });
  auto wait_for_requests = [&](std::size_t n) {
    // Polls up to 500 times at 20 ms, about 10 seconds, then returns whatever count it has, so a
    // stalled stage shows up as a failed comparison.
    for (int i = 0; i < 500 && presign_requests().size() < n; ++i)
      std::this_thread::sleep_for(20ms);
    return presign_requests().size();
  };
  EXPECT_EQ(wait_for_requests(4), 4u);
  std::this_thread::sleep_for(100ms);  // a fifth request now would break the limit
  EXPECT_EQ(presign_requests().size(), 4u);
  auto released = cloud().request("POST", "/_control/release", R"({"name":"first"})");
  ASSERT_TRUE(released && released->status == 200);
  EXPECT_EQ(wait_for_requests(5), 5u);
  released = cloud().request("POST", "/_control/release", R"({"name":"rest"})");
  ASSERT_TRUE(released && released->status == 200);
  // |got| is written on the other thread, so it may be read only after the join.
  stage.join();
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "no result");
  EXPECT_EQ((*got)->urls.size(), ids.size());
}

}  // namespace
}  // namespace tarnbeck::shuttle
