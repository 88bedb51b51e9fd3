/*
 * Answers whether a path exists and is a directory without letting a stuck mount hold the caller.
 * The caller registers the path, starts a detached read on the pool and then races the read's
 * answer against a timer. The read and the caller share only a one-slot channel and the
 * process-wide registry. The read, not the caller, removes the path, so a timed-out path stays
 * registered until its read returns.
 */
#include "core/sync/files/path_probe.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <system_error>

#include "core/base/async/channel.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct ProbeRegistry {
  std::mutex mu;
  std::set<std::string, std::less<>> in_flight;  // guarded by mu
};

ProbeRegistry& availability_probe_registry() {
  // Allocated once and never deleted, so a read that finishes while the process is exiting still
  // finds a live mutex and set.
  static ProbeRegistry* registry = new ProbeRegistry();
  return *registry;
}

// Runs the metadata read on the pool and hands the answer to |slot|; the path leaves the
// registry when the read returns, whoever is still waiting.
asio::awaitable<void> run_probe(std::shared_ptr<BlockingPool> pool, fs::path path, std::string key,
                                std::shared_ptr<Channel<Result<PathAvailability>>> slot) {
  auto look = [path]() -> Result<PathAvailability> {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    PathAvailability out;
    // An error from the status call gives the same answer as a missing path: both fields false.
    out.exists = !ec && fs::exists(status);
    out.is_dir = out.exists && fs::is_directory(status);
    return out;
  };
  Result<PathAvailability> seen = co_await pool->run(std::move(look));
  {
    ProbeRegistry& registry = availability_probe_registry();
    std::lock_guard lock(registry.mu);
    // The key goes before the answer is sent, so a caller that has its answer can probe the same
    // path again without being refused because of its own read.
    registry.in_flight.erase(key);
  }
  slot->try_send(std::move(seen));
  slot->close();
}

}  // namespace

asio::awaitable<std::variant<PathAvailability, std::string>> probe_path_availability(
    std::shared_ptr<BlockingPool> pool, fs::path path, std::string code, std::string label,
    std::chrono::milliseconds timeout) {
  const std::string key = path.string();
  {
    ProbeRegistry& registry = availability_probe_registry();
    std::lock_guard lock(registry.mu);
    // Lookup and registration are one step under the lock, so of two simultaneous probes of a path
    // only one starts a read.
    if (!registry.in_flight.insert(key).second) {
      co_return fmt::format(
          "[code:{}] {} path is not responding (a previous availability check is still blocked) "
          "— the share may be on a hung or disconnected mount. Check that it is mounted and "
          "reachable.",
          code, label);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership keeps the channel alive for the read after a timed-out caller has returned.
  auto slot = std::make_shared<Channel<Result<PathAvailability>>>(1);
  spawn_detached(ex, run_probe(pool, path, key, slot), "sync path probe");

  asio::steady_timer timer(ex, timeout);
  auto answer = slot->receive();
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = select(std::move(answer), std::move(expiry));
  auto raced = co_await std::move(race);
  // Index 1 is the timer. The message counts whole seconds, rounded down, so a timeout of 1,500 ms
  // reads as 1s.
  if (raced.index() == 1) {
    co_return fmt::format(
        "[code:{}] {} path did not respond within {}s — the share may be on a hung or "
        "disconnected mount. Check that it is mounted and reachable.",
        code, label, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  auto got = std::get<0>(std::move(raced));
  // Two layers can fail: the channel may deliver nothing, or it may deliver the error of the pool
  // job.
  if (!got)
    co_return fmt::format("{} availability probe task failed: {}", label, got.error().message);
  if (!*got) {
    co_return fmt::format("{} availability probe task failed: {}", label, got->error().message);
  }
  co_return **got;
}

}  // namespace tarnbeck::sync
