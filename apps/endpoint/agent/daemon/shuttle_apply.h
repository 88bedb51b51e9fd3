// OVERVIEW: the daemon's applier of pending shuttle manifests. Each time the manifest wake-up
// fires it lists the manifests the cloud holds for this endpoint and starts one apply task per
// manifest whose pair and publisher ("<pair>/<peer>") is neither being applied nor backing off
// after a failed apply of the same version. A failed apply is retried after 5 s doubling per
// attempt (at most 900 s); a newer version listed for a key clears its wait.
//
//   auto applier = ShuttleApplier::create(ex, parts);
//   co_await applier->open_shared_index();
//   background.push_back(applier->start());   // reconciles on every wake-up
//
// Wake-ups given while a reconcile runs collapse into one further reconcile. Apply tasks run
// on their own; the applier neither waits for nor cancels them.
//
// Log lines: debug "[ShuttleSignal] Reconciling pending manifests"; warn "[ShuttleSignal]
// Skipping manifest reconcile — <reason>", "[ShuttleSignal] Reconcile failed (retrying in 30s):
// <error>" (the listing failed or the cloud refused it; an answer without a list has nothing
// pending), "[ShuttleSignal] Couldn't open chunk index for apply (<path>): <error>",
// "[ShuttleSignal] Apply failed for <key> (attempt <n>, retrying in <s>s): <error>"; info
// "[ShuttleSignal] Dispatched <n> pending manifest(s)".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/base/async/task.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/cloud/records/sync_pair.h"
#include "core/crypto/crypto_types.h"
#include "core/protocols/local_share.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::agent {

// 5 x 2^(min(n, 9) - 1) seconds for attempt count n (0 counts as 1), at most 900.
std::chrono::seconds shuttle_retry_delay(std::uint32_t attempts);

// Sleeps |delay|, then wakes one waiter of |wake| (remembered when nobody waits).
boost::asio::awaitable<void> notify_after_delay(std::chrono::seconds delay,
                                                std::shared_ptr<Notify> wake);

struct ShuttleApplierParts {
  std::shared_ptr<const cloud::ApiClient> api;
  std::string endpoint_id;
  std::string peer_id;
  std::string x25519_b64;
  crypto::Key32 x25519_secret{};
  std::shared_ptr<p2p::ShareTable> shares;
  std::shared_ptr<sync::SyncActivityReporter> activity;
  std::shared_ptr<const tasks::EpkGateState> gate;
  std::shared_ptr<BlockingPool> pool;
  std::filesystem::path index_path;  // the endpoint's chunk index
  std::shared_ptr<Notify> wake;
  // Test hook: divides every back-off delay (1 = real time).
  std::uint32_t time_divisor = 1;
};

class ShuttleApplier : public std::enable_shared_from_this<ShuttleApplier> {
 public:
  static std::shared_ptr<ShuttleApplier> create(boost::asio::any_io_executor ex,
                                                ShuttleApplierParts parts);
  // Opens the chunk index that every apply shares, on the pool; without it (not called, or the
  // index cannot be opened) each apply opens an index of its own. Call before start().
  boost::asio::awaitable<void> open_shared_index();
  // The reconcile loop: waits for a wake-up, reconciles, again, until the wake-up closes.
  TaskHandle<void> start();
  // One reconcile.
  boost::asio::awaitable<void> reconcile();

 private:
  struct ManifestApplyBackoff {
    std::chrono::steady_clock::time_point next_attempt_at;
    std::uint64_t version = 0;
    std::uint32_t attempts = 0;
  };
  ShuttleApplier(boost::asio::any_io_executor ex, ShuttleApplierParts parts)
      : ex_(std::move(ex)), parts_(std::move(parts)) {}
  static boost::asio::awaitable<void> run_loop(std::shared_ptr<ShuttleApplier> self);
  static boost::asio::awaitable<void> apply_shuttle_signals(
      std::shared_ptr<ShuttleApplier> self, cloud::PendingManifest manifest, std::string apply_key,
      std::shared_ptr<shuttle::ChunkIndex> index);
  void release(const std::string& key);

  boost::asio::any_io_executor ex_;
  ShuttleApplierParts parts_;
  std::shared_ptr<cloud::HttpClient> object_http_;
  std::shared_ptr<shuttle::ChunkIndex> shared_chunk_index_;
  std::mutex applies_in_flight_mu_;
  std::set<std::string> applies_in_flight_;
  std::mutex apply_backoff_mu_;
  std::map<std::string, ManifestApplyBackoff> apply_backoff_;
};

}  // namespace tarnbeck::agent
