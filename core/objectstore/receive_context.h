// OVERVIEW: what every object-store receive carries: the cloud client, a dedicated HTTP client
// for object-store downloads, this endpoint's X25519 secret when it has one, whether the
// transfer task asked for a receive claim, and the receive's time source, settings and
// blocking pool.
#pragma once

#include <memory>
#include <optional>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/crypto/crypto_types.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/receive_timing.h"

namespace tarnbeck::objectstore {

struct R2ReceiveContext {
  cloud::ApiClient api;
  std::shared_ptr<cloud::HttpClient> http;
  std::optional<crypto::Key32> x25519_secret;
  bool receive_claim_required = false;
  ReceiveTiming timing;
  config::EnvLookup env;
  InflightInputs inflight;
  std::shared_ptr<BlockingPool> pool;
};

// A context with the process's clock, environment and memory, a new download client (HTTP/1,
// TCP no-delay, 120 s a request unless the request sets its own limit, 10 s to connect, up to
// 64 idle connections kept 90 s) and a blocking pool of its own. Errors: "Failed to build R2
// receiver client: {}".
Expected<R2ReceiveContext, std::string> new_r2_receive_context(
    cloud::ApiClient api, std::optional<crypto::Key32> x25519_secret, bool receive_claim_required);

// TARNBECK_R2_STREAMING_E2E: sealed transfers are looked for unless it is exactly "0", "no",
// "off", "false" or "FALSE", as the sender reads it.
bool r2_streaming_e2e_enabled(const config::EnvLookup& env);

}  // namespace tarnbeck::objectstore
