#include "core/sync/shuttle/chunk_fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/crypto/sealing.h"
#include "core/sync/shuttle/content_chunker.h"
#include "core/sync/shuttle/micro_pack.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/shuttle_test_support.h"
#include "testing/run_sync.h"

namespace tarnbeck::shuttle {
namespace {

class ChunkFetchTest : public testing::ShuttleStandInTest {
 protected:
  // Seals |plain| under the pair key as the sender stores a chunk and puts it in the object
  // store; its chunk id.
  std::string put_chunk(const Bytes& plain) {
    const std::string id = chunk_id_of(plain);
    auto sealed = crypto::seal(key_, plain);
    EXPECT_TRUE(sealed);
    const std::string key = chunk_object_key("p7", std::nullopt, id);
    auto url = cloud().presign("PUT", key, std::chrono::seconds(600));
    EXPECT_TRUE(url);
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = *url;
    request.body = std::string(sealed->begin(), sealed->end());
    auto sent = testkit::run_sync(http_->send(std::move(request)));
    EXPECT_TRUE(sent && sent->status == 200);
    return id;
  }

  // Fetches |id| as a run would whose manifest gave it |declared| bytes.
  Result<FetchedChunk> fetch(const std::string& id, std::optional<std::uint64_t> declared) {
    auto res = std::make_shared<FetchResources>();
    res->http = http_.get();
    res->api = api_.get();
    res->pool = &pool_;
    res->pair_key = key_;
    res->sync_pair_id = "p7";
    res->fetch_slots = std::make_shared<Semaphore>(1);
    res->budget = new_byte_budget(std::uint64_t{1} << 30, 1, slot_);
    auto url =
        cloud().presign("GET", chunk_object_key("p7", std::nullopt, id), std::chrono::seconds(600));
    EXPECT_TRUE(url);
    res->chunk_urls[id] = *url;
    if (declared) res->chunk_sizes[id] = *declared;
    res->jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    return testkit::run_sync(fetch_shuttle_chunk(res, id));
  }

  static Bytes content(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 / 7);
    return b;
  }

  crypto::Key32 key_{};
  BlockingPool pool_{2, 16};
  AgentBudgetSlot slot_;
};

// A chunk's download is bounded by the longest chunk the chunker cuts, not by the size the
// manifest names: a peer that seals one oversized chunk (its id and tag both right) gets it
// refused before the receiver holds more than that bound.
TEST_F(ChunkFetchTest, AChunkLongerThanTheChunkerCutsIsRefusedWhateverTheManifestSays) {
  key_.fill(7);
  {
    const Bytes largest = content(kMaxChunkSize);
    auto fetched = fetch(put_chunk(largest), kMaxChunkSize);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->plaintext, largest);
  }

  const Bytes oversized = content(kMaxChunkSize + 1);
  const std::string oversized_id = put_chunk(oversized);
  const std::string refused =
      "chunk GET failed for " + oversized_id + ": body exceeds 16777244 bytes";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
  };
  for (const Case& c : {Case{"its own size", kMaxChunkSize + 1}, Case{"64 GiB", 64ull << 30},
                        Case{"no size", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto got = fetch(oversized_id, c.declared);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refused);
  }
}

// A micro-pack may be a few dozen bytes, far shorter than a store's error document: the pack's
// size bounds the GET's success body only, so an expired URL's 403 is still refreshed and a
// 503 retried, while a success body longer than the pack is refused.
TEST_F(ChunkFetchTest, AMicroPackRefusalLongerThanThePackIsRefreshedOrRetried) {
  key_.fill(5);
  const Bytes plain = content(30);
  const std::string chunk = chunk_id_of(plain);
  auto pack = build_micro_pack({MicroPackEntry{chunk, plain}}, key_);
  ASSERT_TRUE(pack) << pack.error().to_string();
  ASSERT_LT(pack->size, 184u);
  const std::string key = pack_object_key("p7", std::nullopt, pack->pack_id);
  {
    auto url = cloud().presign("PUT", key, std::chrono::seconds(600));
    ASSERT_TRUE(url);
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = *url;
    request.body = std::string(pack->bytes->begin(), pack->bytes->end());
    auto sent = testkit::run_sync(http_->send(std::move(request)));
    ASSERT_TRUE(sent && sent->status == 200);
  }
  struct Case {
    int status;
    std::size_t document;
    std::string error;  // empty: the pack arrives
  };
  const Case cases[] = {
      {403, 184, ""},
      {503, 500, ""},
      {200, pack->size + 1,
       fmt::format("micro-pack size mismatch for {}: expected {}, got more", pack->pack_id,
                   pack->size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.document << " bytes");
    ASSERT_TRUE(cloud().script("GET", "/objects/" + key,
                               {{{"status", c.status}, {"body", std::string(c.document, '<')}}}));
    auto res = std::make_shared<FetchResources>();
    res->http = http_.get();
    res->api = api_.get();
    res->pool = &pool_;
    res->pair_key = key_;
    res->sync_pair_id = "p7";
    res->fetch_slots = std::make_shared<Semaphore>(1);
    res->budget = new_byte_budget(std::uint64_t{1} << 30, 1, slot_);
    auto url = cloud().presign("GET", key, std::chrono::seconds(600));
    ASSERT_TRUE(url);
    res->pack_urls[pack->pack_id] = *url;
    res->jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    const std::filesystem::path spool_root = dir_ / ("spool" + std::to_string(c.status));
    std::filesystem::create_directories(spool_root);
    auto staging = ChunkSpool::create_chunk_staging_dir(spool_root);
    ASSERT_TRUE(staging) << staging.error().to_string();
    auto spool = std::make_shared<const ChunkSpool>(std::move(*staging));
    MicroPackJob job{pack->pack_id, CasPack{pack->size, pack->slices}, {chunk}};
    auto got = testkit::run_sync(fetch_micro_pack(res, spool, std::move(job)));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->chunks, 1u);
      EXPECT_EQ(got->bytes, plain.size());
      EXPECT_EQ(got->slices.count(chunk), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A decrypt job that throws fails the chunk with its own text.
TEST_F(ChunkFetchTest, ADecryptJobThatThrowsFailsTheChunk) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  key_.fill(9);
  const std::string id = put_chunk(content(1000));
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "shuttle chunk decrypt") throw std::runtime_error("injected");
  });
  auto got = fetch(id, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "decrypt task for chunk " + id + " panicked: injected");
}

}  // namespace
}  // namespace tarnbeck::shuttle
