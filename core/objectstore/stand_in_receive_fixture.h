// The fixture both object-store receive test programs build on: an API client, an HTTP client
// and a blocking pool over the cloud stand-in, this endpoint's keys, a manual receive clock and
// the folders a test sends from and receives into; and the same fixture over both object stores.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/test_support.h"
#include "core/config/env.h"
#include "core/crypto/endpoint_keys.h"
#include "core/objectstore/receive_context.h"
#include "core/objectstore/test_support.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "testing/temp_dir.h"

namespace tarnbeck::objectstore::testing {

class StandInReceiveTest : public cloud::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    auto http = cloud::HttpClient::create({});
    ASSERT_TRUE(http);
    http_ = *http;
    pool_ = std::make_shared<BlockingPool>(2, 16);
  }

  // The cloud's record of transfer |tid| of |file_name|, as the sender makes it.
  void record(const std::string& tid, const std::string& file_name) {
    auto r = cloud().request("POST", "/api/transfers/p2p/record",
                             nlohmann::json{{"transferId", tid}, {"fileName", file_name}}.dump());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void set_status(const std::string& tid, const nlohmann::json& body) {
    auto r = cloud().request("PATCH", "/api/transfers/" + tid + "/status", body.dump());
    ASSERT_TRUE(r);
  }

  // A sender that retries at once.
  static transfer::R2Backend::Options no_waits() {
    transfer::R2Backend::Options o;
    o.jitter = [](config::Nanos) { return config::Nanos(0); };
    return o;
  }

  R2ReceiveContext context(std::map<std::string, std::string, std::less<>> env = {}) {
    crypto::Key32 secret = keys_.agreement_secret.bytes();
    auto lookup = config::env_from_map(std::move(env));
    return R2ReceiveContext{api_,
                            http_,
                            secret,
                            false,
                            manual_receive_timing(timing_),
                            lookup,
                            InflightInputs{lookup, 8ULL << 30},
                            pool_};
  }

  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  crypto::EndpointKeys keys_ = crypto::generate_endpoint_keys();
  std::shared_ptr<cloud::HttpClient> http_;
  std::shared_ptr<BlockingPool> pool_;
  ManualTiming timing_;
  testkit::TempDir src_dir_;
  testkit::TempDir dest_dir_;
};

// |Fixture| with the object store under test as its parameter. Faults are only injected on the
// stand-in's store (s3rver never sees them), so those cases stay on |Fixture| itself.
template <class Fixture>
class OverStores : public Fixture, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->HasFatalFailure()) return;
    use_store();
  }

  // Chooses the store under test again: a reset of the stand-in goes back to its own store.
  void use_store() { testing::use_store(this->cloud(), this->GetParam()); }
  void reset_cloud() {
    ASSERT_TRUE(this->cloud().reset());
    use_store();
  }
};

}  // namespace tarnbeck::objectstore::testing
