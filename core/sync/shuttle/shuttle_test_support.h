// The start of the shuttle's tests against the cloud stand-in: an API client with an endpoint
// token, an HTTP client and a chunk index in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/test_support.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/chunk_upload.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle::testing {

class ShuttleStandInTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    cloud::testing::StandInTest::SetUp();
    auto http = cloud::HttpClient::create({});
    ASSERT_TRUE(http);
    http_ = *http;
    api_ = std::make_unique<cloud::ApiClient>(
        cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test"));
    auto index = ChunkIndex::open_chunk_index(dir_ / "idx.sqlite");
    ASSERT_TRUE(index);
    index_ = *index;
  }

  // An upload context over the clients and index above for pair "p7", every byte of its key
  // |key_byte|, retries without jitter.
  UploadContext upload_context(BlockingPool& pool, std::uint8_t key_byte) {
    UploadContext ctx;
    ctx.http = http_.get();
    ctx.pool = &pool;
    ctx.api = api_.get();
    ctx.index = index_.get();
    ctx.pair_id = "p7";
    ctx.pair_key.fill(key_byte);
    ctx.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    return ctx;
  }

  testkit::TempDir dir_;
  std::shared_ptr<cloud::HttpClient> http_;
  std::unique_ptr<cloud::ApiClient> api_;
  std::shared_ptr<ChunkIndex> index_;
};

}  // namespace tarnbeck::shuttle::testing
