#include "apps/endpoint/agent/daemon/shuttle_apply.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/sync_ops.h"
#include "core/config/env.h"
#include "core/sync/shuttle/object_download.h"
#include "core/sync/shuttle/shuttle_apply.h"

namespace tarnbeck::agent {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kShuttleApplyLog = "tarnbeck_agent::daemon";
constexpr std::chrono::seconds kReconcileRetry{30};

// Removes the key from the in-flight set when the apply ends, however it ends.
class InFlightApplyGuard {
 public:
  InFlightApplyGuard(std::function<void()> release) : release_(std::move(release)) {}
  ~InFlightApplyGuard() {
    if (release_) release_();
  }
  InFlightApplyGuard(const InFlightApplyGuard&) = delete;
  InFlightApplyGuard& operator=(const InFlightApplyGuard&) = delete;

 private:
  std::function<void()> release_;
};

// The apply routine, with an exception that escapes it turned into its failure: an error the
// routine returns keeps its own text.
asio::awaitable<Result<void>> apply_catching_panics(shuttle::ShuttleApplyInputs in) {
  try {
    co_return co_await shuttle::apply_shuttle_signal(std::move(in));
  } catch (...) {
    co_return Error(
        Errc::kInternal,
        "apply task panicked: " + error_from_exception(std::current_exception()).to_string());
  }
}

}  // namespace

std::chrono::seconds shuttle_retry_delay(std::uint32_t attempts) {
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  const std::uint64_t secs = 5ull << std::min<std::uint32_t>(n - 1, 8);
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 900));
}

asio::awaitable<void> notify_after_delay(std::chrono::seconds delay, std::shared_ptr<Notify> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  wake->notify_one();
}

std::shared_ptr<ShuttleApplier> ShuttleApplier::create(asio::any_io_executor ex,
                                                       ShuttleApplierParts parts) {
  auto self = std::shared_ptr<ShuttleApplier>(new ShuttleApplier(std::move(ex), std::move(parts)));
  if (auto http = shuttle::shuttle_object_client(config::process_env())) self->object_http_ = *http;
  return self;
}

asio::awaitable<void> ShuttleApplier::open_shared_index() {
  auto open = [path = parts_.index_path] { return shuttle::ChunkIndex::open_chunk_index(path); };
  Result<std::shared_ptr<shuttle::ChunkIndex>> index = co_await parts_.pool->run(std::move(open));
  if (index) shared_chunk_index_ = *index;
}

TaskHandle<void> ShuttleApplier::start() {
  return spawn_task(ex_, run_loop(shared_from_this()), "shuttle manifest reconcile");
}

asio::awaitable<void> ShuttleApplier::run_loop(std::shared_ptr<ShuttleApplier> self) {
  for (;;) {
    auto woke = co_await self->parts_.wake->wait();
    if (!woke) co_return;
    co_await self->reconcile();
  }
}

void ShuttleApplier::release(const std::string& apply_key) {
  std::lock_guard lock(applies_in_flight_mu_);
  applies_in_flight_.erase(apply_key);
}

asio::awaitable<void> ShuttleApplier::reconcile() {
  EP_LOG_DEBUG(kShuttleApplyLog, "[ShuttleSignal] Reconciling pending manifests");
  if (parts_.gate) {
    if (auto blocked = co_await parts_.gate->epk_block_reason()) {
      EP_LOG_WARN(kShuttleApplyLog, "[ShuttleSignal] Skipping manifest reconcile — {}", *blocked);
      co_return;
    }
  }
  auto listed = co_await cloud::list_pending_manifests(*parts_.api, parts_.endpoint_id);
  // A refusal the client handed back as an envelope is a failed listing, not an empty one.
  if (!listed || !listed->success) {
    EP_LOG_WARN(kShuttleApplyLog, "[ShuttleSignal] Reconcile failed (retrying in {}s): {}",
                kReconcileRetry.count(),
                listed ? listed->error.value_or("Unknown error")
                       : cloud::describe_api_error(listed.error()));
    spawn_detached(ex_, notify_after_delay(kReconcileRetry / parts_.time_divisor, parts_.wake),
                   "shuttle reconcile retry");
    co_return;
  }
  const auto* manifests = listed->payload();
  if (manifests == nullptr) co_return;
  std::set<std::string> keys;
  for (const auto& m : *manifests) keys.insert(m.sync_pair_id + "/" + m.peer_endpoint_id);
  {
    std::lock_guard lock(apply_backoff_mu_);
    std::erase_if(apply_backoff_, [&](const auto& kv) { return !keys.contains(kv.first); });
  }
  std::size_t dispatched = 0;
  for (const auto& m : *manifests) {
    const std::string apply_key = m.sync_pair_id + "/" + m.peer_endpoint_id;
    {
      std::lock_guard lock(apply_backoff_mu_);
      auto it = apply_backoff_.find(apply_key);
      if (it != apply_backoff_.end()) {
        if (it->second.version != m.version) {
          apply_backoff_.erase(it);
        } else if (std::chrono::steady_clock::now() < it->second.next_attempt_at) {
          continue;
        }
      }
    }
    {
      std::lock_guard lock(applies_in_flight_mu_);
      if (!applies_in_flight_.insert(apply_key).second) continue;
    }
    std::shared_ptr<shuttle::ChunkIndex> index = shared_chunk_index_;
    if (!index) {
      auto open = [path = parts_.index_path] {
        return shuttle::ChunkIndex::open_chunk_index(path);
      };
      Result<std::shared_ptr<shuttle::ChunkIndex>> opened =
          co_await parts_.pool->run(std::move(open));
      if (!opened) {
        EP_LOG_WARN(kShuttleApplyLog,
                    "[ShuttleSignal] Couldn't open chunk index for apply ({}): {}",
                    parts_.index_path.string(), opened.error().to_string());
        release(apply_key);
        continue;
      }
      index = *opened;
    }
    spawn_detached(ex_, apply_shuttle_signals(shared_from_this(), m, apply_key, std::move(index)),
                   "shuttle manifest apply");
    ++dispatched;
  }
  if (dispatched > 0) {
    EP_LOG_INFO(kShuttleApplyLog, "[ShuttleSignal] Dispatched {} pending manifest(s)", dispatched);
  }
}

asio::awaitable<void> ShuttleApplier::apply_shuttle_signals(
    std::shared_ptr<ShuttleApplier> self, cloud::PendingManifest manifest, std::string apply_key,
    std::shared_ptr<shuttle::ChunkIndex> index) {
  InFlightApplyGuard guard([self, apply_key] { self->release(apply_key); });
  shuttle::ShuttleApplyInputs in;
  in.api = self->parts_.api;
  in.endpoint_id = self->parts_.endpoint_id;
  in.peer_id = self->parts_.peer_id;
  in.x25519_b64 = self->parts_.x25519_b64;
  in.x25519_secret = self->parts_.x25519_secret;
  std::vector<p2p::LocalShare> held;
  if (self->parts_.shares) held = co_await self->parts_.shares->snapshot();
  in.find_share = [held](std::string_view id) -> std::optional<shuttle::HeldShare> {
    for (const auto& s : held) {
      if (s.id == id) return shuttle::HeldShare{s.path, s.name};
    }
    return std::nullopt;
  };
  in.index = std::move(index);
  in.activity = self->parts_.activity;
  in.gate = self->parts_.gate;
  in.pool = self->parts_.pool;
  in.object_http = self->object_http_;
  in.manifest = manifest;
  const std::uint64_t version = manifest.version;
  auto task = spawn_task(self->ex_, apply_catching_panics(std::move(in)), "shuttle apply");
  Result<void> outcome = co_await task.join();
  if (outcome) {
    std::lock_guard lock(self->apply_backoff_mu_);
    self->apply_backoff_.erase(apply_key);
    co_return;
  }
  const std::string text = outcome.error().to_string();
  std::uint32_t attempts = 0;
  std::chrono::seconds delay{};
  {
    std::lock_guard lock(self->apply_backoff_mu_);
    auto [it, fresh] = self->apply_backoff_.try_emplace(apply_key);
    if (fresh) it->second.version = version;
    attempts = ++it->second.attempts;
    delay = shuttle_retry_delay(attempts);
    it->second.next_attempt_at =
        std::chrono::steady_clock::now() + delay / self->parts_.time_divisor;
  }
  EP_LOG_WARN(kShuttleApplyLog,
              "[ShuttleSignal] Apply failed for {} (attempt {}, retrying in {}s): {}", apply_key,
              attempts, delay.count(), text);
  spawn_detached(self->ex_,
                 notify_after_delay(delay / self->parts_.time_divisor, self->parts_.wake),
                 "shuttle apply retry");
}

}  // namespace tarnbeck::agent
