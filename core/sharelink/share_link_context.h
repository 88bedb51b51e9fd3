// OVERVIEW: ShareLinkUploadContext, what every share-link upload shares with the agent: the cloud
// API client (base URL and endpoint token), the signaling sender of its messages, the HTTP client
// of its object-store requests, the pending-task directory (also the root of package
// checkpoints), the blocking pool, the key-pinning gate and the time scale.
//
// The time scale (1 in production) shortens every wait of the share-link tasks (heartbeat
// period, stall watch, back-offs, retry delays) by that factor, so end-to-end tests can run a
// half-hour budget in seconds; the pacing of progress reports is a rate limit and is not scaled.
//
// Immutable after construction; shared by std::shared_ptr; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/signaling/sender.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::sharelink {

struct ShareLinkUploadContext {
  cloud::ApiClient api;
  std::shared_ptr<signaling::SignalingSender> signaling;
  // Object-store PUTs: 30 s to connect, 300 s per request.
  std::shared_ptr<cloud::HttpClient> transfer_client;
  std::filesystem::path pending_dir;
  std::shared_ptr<BlockingPool> pool;
  tasks::EpkGateState gate;
  double time_scale = 1.0;

  // The real duration that stands for |d|.
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const;
};

// The HTTP client of object-store PUTs (30 s connect, 300 s request); a client with default
// settings when that one cannot be built, none when no client can be built at all.
std::shared_ptr<cloud::HttpClient> new_transfer_client();

// Waits |d| scaled by the context's time scale; ends early only when cancelled.
boost::asio::awaitable<void> scaled_sleep(const ShareLinkUploadContext& ctx,
                                          std::chrono::nanoseconds d);

}  // namespace tarnbeck::sharelink
