#include "core/sync/shuttle/chunk_upload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <set>

#include "core/base/async/spawn.h"
#include "core/crypto/sealing.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/content_chunker.h"
#include "core/sync/shuttle/garbage_collection.h"
#include "core/sync/shuttle/micro_pack_upload.h"
#include "core/sync/shuttle/shuttle_test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

using Json = nlohmann::json;

class ChunkUploadTest : public testing::ShuttleStandInTest {
 protected:
  void SetUp() override {
    testing::ShuttleStandInTest::SetUp();
    ctx_ = upload_context(pool_, 9);
  }

  Result<ChunkUploadResult> upload(const Bytes& payload, std::optional<std::string> url = {}) {
    ChunkUploadJob job{"docs/a.txt", chunk_id_of(payload), payload, std::move(url)};
    return testkit::run_sync(upload_chunk(std::move(job), ctx_));
  }

  std::size_t count(const std::string& method, const std::string& path_part) {
    std::size_t n = 0;
    for (const auto& e : requests()) {
      if (e.value("method", "") == method &&
          e.value("path", "").find(path_part) != std::string::npos)
        ++n;
    }
    return n;
  }

  BlockingPool pool_{2, 16};
  UploadContext ctx_;
};

TEST_F(ChunkUploadTest, SealsUploadsAndRecordsOnceThenSkips) {
  const Bytes payload(5000, 42);
  const std::string id = chunk_id_of(payload);
  auto first = upload(payload);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->outcome, ChunkUploadOutcome::kUploaded);
  EXPECT_EQ(first->payload_size, 5000u);
  const std::string key =
      "sync/pairs/p7/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
  auto url = cloud().presign("GET", key, std::chrono::seconds(60));
  ASSERT_TRUE(url);
  auto stored = testkit::http_request("GET", *url);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body.size(), 5028u);
  auto opened = crypto::open_sealed_data(
      ctx_.pair_key,
      std::span(reinterpret_cast<const std::uint8_t*>(stored->body.data()), stored->body.size()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, payload);
  EXPECT_TRUE(*index_->is_chunk_known("p7", id));

  auto second = upload(payload);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, ChunkUploadOutcome::kAlreadyStored);
  EXPECT_EQ(count("PUT", id), 1u);
  EXPECT_EQ(count("POST", "/api/storage/presign/upload"), 1u);
}

TEST_F(ChunkUploadTest, BatchPresignedUrlsAreUsedAndFailuresRecordNothing) {
  testkit::LogCapture log("tarnbeck=info");
  const Bytes a(100, 1), b(200, 2);
  PresignStats stats;
  auto urls =
      testkit::run_sync(presign_chunk_uploads(ctx_, {chunk_id_of(a), chunk_id_of(b)}, 1, stats));
  ASSERT_TRUE(urls) << urls.error().to_string();
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ(stats.item_count, 2u);
  ASSERT_EQ(
      log.matching("[ShuttlePresign] role=sender pair=p7 kind=chunks request=1 items=2").size(),
      1u);
  ASSERT_TRUE(upload(a, urls->at(chunk_id_of(a))));
  EXPECT_EQ(count("POST", "/api/storage/presign/upload"), 0u);

  const std::string bid = chunk_id_of(b);
  const std::string key =
      "sync/pairs/p7/chunks/" + bid.substr(0, 2) + "/" + bid.substr(2, 2) + "/" + bid;
  ASSERT_TRUE(cloud().script("PUT", "/objects/" + key, Json::array({{{"status", 400}}})));
  auto failed = upload(b, urls->at(bid));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "upload chunk from docs/a.txt: R2 PUT failed for chunk " + bid + ": 400 Bad Request");
  EXPECT_FALSE(*index_->is_chunk_known("p7", bid));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("X-Amz"), std::string::npos) << l;
}

TEST_F(ChunkUploadTest, RefusedPresignIsTimedAndLoggedBeforeItFails) {
  testkit::LogCapture log("tarnbeck=info");
  ASSERT_TRUE(
      cloud().script("POST", "/api/storage/r2/presign-upload", Json::array({{{"status", 404}}})));
  const Bytes a(100, 1);
  PresignStats stats;
  auto urls = testkit::run_sync(presign_chunk_uploads(ctx_, {chunk_id_of(a)}, 3, stats));
  ASSERT_FALSE(urls);
  EXPECT_TRUE(urls.error().message.starts_with("batch presign upload for 1 chunk(s): "))
      << urls.error().to_string();
  EXPECT_EQ(stats.latencies_ms.size(), 1u);
  EXPECT_EQ(stats.item_count, 1u);
  EXPECT_EQ(
      log.matching("[ShuttlePresign] role=sender pair=p7 kind=chunks request=3 items=1").size(),
      1u);
}

// A presign the cloud refuses with an error envelope fails with the cloud's reason.
TEST_F(ChunkUploadTest, RefusedPresignsCarryTheCloudsReason) {
  const Json refusal =
      Json::array({{{"status", 400}, {"json", {{"success", false}, {"error", "key refused"}}}}});
  const Bytes a(100, 1);
  const std::string id = chunk_id_of(a);
  ASSERT_TRUE(cloud().script("POST", "/api/storage/presign/upload", refusal));
  auto single = upload(a);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().to_string(),
            "upload chunk from docs/a.txt: presign upload for chunk " + id + ": key refused");

  ASSERT_TRUE(cloud().script("POST", "/api/storage/r2/presign-upload", refusal));
  PresignStats stats;
  auto batch = testkit::run_sync(presign_chunk_uploads(ctx_, {id}, 1, stats));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(), "batch presign upload for 1 chunk(s): key refused");

  // An honest answer right after still goes through.
  ASSERT_TRUE(upload(a));
}

TEST_F(ChunkUploadTest, MicroPackGoesUpFromItsSpoolFileAndIsRecorded) {
  namespace asio = boost::asio;
  const Bytes a(300, 1), b(700, 2);
  std::vector<MicroPackEntry> entries = {{chunk_id_of(a), a}, {chunk_id_of(b), b}};
  auto run_dir = prepare_spool_run_dir(dir_.path(), std::chrono::system_clock::now());
  ASSERT_TRUE(run_dir);
  PackUploadContext pctx;
  pctx.upload = &ctx_;
  pctx.run_dir = run_dir->path();
  pctx.spool_pair_bytes = 1056;  // exactly the sealed size
  pctx.presign = std::make_shared<PackPresignChannel>(4);
  asio::io_context io;
  auto samples = std::make_shared<LatencySamples>();
  auto batcher = run_presign_batcher(pctx.presign, *api_, "p7", std::nullopt, samples);
  spawn_detached(io.get_executor(), std::move(batcher), "presign batcher");
  std::optional<Result<MicroPackUploadResult>> got;
  auto up = upload_micro_pack(std::move(entries), pctx);
  asio::co_spawn(io, std::move(up), [&](std::exception_ptr, Result<MicroPackUploadResult> r) {
    got = std::move(r);
    pctx.presign->close();
  });
  io.run();
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "no result");
  const auto& res = **got;
  EXPECT_EQ(res.pack.size, 1056u);
  EXPECT_EQ(res.entry_count, 2u);
  EXPECT_EQ(*index_->list_pack_ids("p7"), std::vector<std::string>{res.pack_id});
  EXPECT_TRUE(std::filesystem::is_empty(run_dir->path()));  // spool file removed
  const std::string key = "sync/pairs/p7/packs/" + res.pack_id.substr(0, 2) + "/" +
                          res.pack_id.substr(2, 2) + "/" + res.pack_id;
  auto url = cloud().presign("GET", key, std::chrono::seconds(60));
  ASSERT_TRUE(url);
  auto body = testkit::http_request("GET", *url);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->body.size(), 1056u);
  const Bytes bytes(body->body.begin(), body->body.end());
  EXPECT_EQ(chunk_id_of(bytes), res.pack_id);
  auto opened = crypto::open_packed_chunk(res.pack_id, res.pack.chunks, bytes, ctx_.pair_key,
                                          std::set<std::string>{}, chunk_id_of(b));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->content, b);

  // A 403 whose re-presigns the cloud refuses ends with the cloud's reason in the last attempt.
  ASSERT_TRUE(
      cloud().script("PUT", "/objects/sync/pairs/p7/packs/*", Json::array({{{"status", 403}}})));
  Json refusals = Json::array();  // one for each of the seven attempts' re-presigns
  for (int i = 0; i < 7; ++i) {
    refusals.push_back({{"status", 400}, {"json", {{"success", false}, {"error", "key refused"}}}});
  }
  ASSERT_TRUE(cloud().script("POST", "/api/storage/presign/upload", refusals));
  std::vector<MicroPackEntry> denied = {{chunk_id_of(b), b}};
  got.reset();
  asio::io_context io2;
  pctx.presign = std::make_shared<PackPresignChannel>(4);
  spawn_detached(io2.get_executor(),
                 run_presign_batcher(pctx.presign, *api_, "p7", std::nullopt, samples),
                 "presign batcher");
  asio::co_spawn(io2, upload_micro_pack(std::move(denied), pctx),
                 [&](std::exception_ptr, Result<MicroPackUploadResult> r) {
                   got = std::move(r);
                   pctx.presign->close();
                 });
  io2.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_NE(got->error().to_string().find(" re-presign failed: re-presign upload for micro-pack "),
            std::string::npos)
      << got->error().to_string();
  EXPECT_NE(got->error().to_string().find(": key refused"), std::string::npos)
      << got->error().to_string();

  PackUploadContext small = pctx;
  small.spool_pair_bytes = 1055;
  std::vector<MicroPackEntry> again = {{chunk_id_of(a), a}, {chunk_id_of(b), b}};
  auto refused = testkit::run_sync(upload_micro_pack(std::move(again), small));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "micro-pack spool reservation 1056 exceeds pair budget 1055");
}

TEST_F(ChunkUploadTest, MicroPackWaitsForSpoolBudgetAndEndsWhenTheBudgetCloses) {
  namespace asio = boost::asio;
  const Bytes a(300, 1);
  auto run_dir = prepare_spool_run_dir(dir_.path(), std::chrono::system_clock::now());
  ASSERT_TRUE(run_dir);
  AgentBudgetSlot slot;
  const ShuttleByteBudget budget = new_byte_budget(4096, 1, slot);
  LatencySamples waits;
  std::atomic<std::uint64_t> peak{0};
  PackUploadContext pctx;
  pctx.upload = &ctx_;
  pctx.run_dir = run_dir->path();
  pctx.spool_pair_bytes = budget.pair_bytes;
  pctx.presign = std::make_shared<PackPresignChannel>(4);
  pctx.spool_budget = &budget;
  pctx.spool_wait_samples = &waits;
  pctx.spool_high_water = &peak;

  // Another pack holds the whole share: this one waits without building anything, and goes on
  // once those bytes come back.
  auto other = reserve_buffer_blocking(budget, static_cast<std::uint32_t>(budget.pair_bytes));
  ASSERT_TRUE(other);
  asio::io_context io;
  auto samples = std::make_shared<LatencySamples>();
  auto batcher = run_presign_batcher(pctx.presign, *api_, "p7", std::nullopt, samples);
  spawn_detached(io.get_executor(), std::move(batcher), "presign batcher");
  std::optional<Result<MicroPackUploadResult>> got;
  std::vector<MicroPackEntry> entries = {{chunk_id_of(a), a}};
  auto up = upload_micro_pack(std::move(entries), pctx);
  asio::co_spawn(io, std::move(up), [&](std::exception_ptr, Result<MicroPackUploadResult> r) {
    got = std::move(r);
    pctx.presign->close();
  });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(count("POST", "/api/storage/presign"), 0u);
  *other = BudgetReservation{};
  io.run();
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "no result");
  EXPECT_EQ(peak.load(), 328u);
  EXPECT_EQ(waits.latency_summary().request_count, 1u);
  EXPECT_EQ(budget_bytes_in_use(budget), 0u);

  // A closed budget ends a waiting upload with its error.
  budget.pair_semaphore->close();
  std::vector<MicroPackEntry> again = {{chunk_id_of(a), a}};
  auto refused = testkit::run_sync(upload_micro_pack(std::move(again), pctx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "micro-pack spool byte-budget semaphore closed");
}

TEST_F(ChunkUploadTest, GarbageCollectionDeletesOnlyWhatTheManifestDropped) {
  testkit::LogCapture log("tarnbeck=info");
  const Bytes kept(100, 1), dropped(100, 2);
  ASSERT_TRUE(upload(kept));
  ASSERT_TRUE(upload(dropped));
  CasManifest manifest;
  manifest.endpoint_id = "e1";
  manifest.files["a"].chunks = {chunk_id_of(kept)};
  manifest.files["a"].size = 100;
  ASSERT_TRUE(index_->record_pack("p7", std::string(64, 'f'), 10));

  // A refused batch changes nothing.
  ASSERT_TRUE(cloud().script("POST", "/api/sync/manifests/gc-chunks",
                             Json::array({{{"status", 200}, {"json", {{"success", false}}}}})));
  EXPECT_EQ(testkit::run_sync(collect_garbage(manifest, ctx_, "e1")), 0u);
  EXPECT_EQ(log.matching("[Shuttle] chunk GC rejected: unknown").size(), 1u);
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 2u);

  EXPECT_EQ(testkit::run_sync(collect_garbage(manifest, ctx_, "e1")), 1u);
  EXPECT_EQ(log.matching("[Shuttle] GC'd 1 stale chunk(s) for pair p7").size(), 1u);
  EXPECT_EQ(*index_->list_chunk_hashes("p7"), std::vector<std::string>{chunk_id_of(kept)});
  EXPECT_TRUE(index_->list_pack_ids("p7")->empty());
  auto objects = cloud().control("GET", "objects");
  ASSERT_TRUE(objects);
  ASSERT_EQ((*objects)["objects"].size(), 1u);
  EXPECT_NE((*objects)["objects"][0]["key"].get<std::string>().find(chunk_id_of(kept)),
            std::string::npos);

  // Under a payload prefix nothing is collected.
  ctx_.payload_prefix = "sync/pairs/p7/payloads/endpoint-e1/v1/";
  manifest.files.clear();
  EXPECT_EQ(testkit::run_sync(collect_garbage(manifest, ctx_, "e1")), 0u);
  EXPECT_EQ(index_->list_chunk_hashes("p7")->size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
