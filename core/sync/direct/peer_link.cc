#include "core/sync/direct/peer_link.h"

#include <fmt/format.h>

#include <array>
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

ProbeRegistry& probe_registry() {
  static ProbeRegistry* registry = new ProbeRegistry();
  return *registry;
}

constexpr std::array<std::string_view, 5> kTranslatedCodes{
    "quic_hole_punch_timeout", "candidate_exchange_timeout", "no_compatible_candidates",
    "stun_unreachable", "no_quic_listener"};

// Runs the metadata read on the pool and hands the answer to |slot|; the path leaves the
// registry when the read returns, whoever is still waiting.
asio::awaitable<void> run_probe(std::shared_ptr<BlockingPool> pool, fs::path path, std::string key,
                                std::shared_ptr<Channel<Result<PathAvailability>>> slot) {
  auto look = [path]() -> Result<PathAvailability> {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    PathAvailability out;
    out.exists = !ec && fs::exists(status);
    out.is_dir = out.exists && fs::is_directory(status);
    return out;
  };
  Result<PathAvailability> seen = co_await pool->run(std::move(look));
  {
    ProbeRegistry& registry = probe_registry();
    std::lock_guard lock(registry.mu);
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
    ProbeRegistry& registry = probe_registry();
    std::lock_guard lock(registry.mu);
    if (!registry.in_flight.insert(key).second) {
      co_return fmt::format(
          "[code:{}] {} path is not responding (a previous availability check is still blocked) "
          "— the share may be on a hung or disconnected mount. Check that it is mounted and "
          "reachable.",
          code, label);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Channel<Result<PathAvailability>>>(1);
  spawn_detached(ex, run_probe(pool, path, key, slot), "sync path probe");

  asio::steady_timer timer(ex, timeout);
  auto answer = slot->receive();
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = select(std::move(answer), std::move(expiry));
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    co_return fmt::format(
        "[code:{}] {} path did not respond within {}s — the share may be on a hung or "
        "disconnected mount. Check that it is mounted and reachable.",
        code, label, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  auto got = std::get<0>(std::move(raced));
  if (!got)
    co_return fmt::format("{} availability probe task failed: {}", label, got.error().message);
  if (!*got) {
    co_return fmt::format("{} availability probe task failed: {}", label, got->error().message);
  }
  co_return **got;
}

std::optional<std::string> extract_failure_field(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  const std::size_t end = rest.find_first_of(",)");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string translate_nat_failure(std::string_view text) {
  const std::optional<std::string> code = extract_failure_field(text, "code=");
  if (!code) return std::string(text);
  bool known = false;
  for (std::string_view c : kTranslatedCodes) known = known || c == *code;
  if (!known) return std::string(text);
  if (extract_failure_field(text, "stage=") == std::optional<std::string>("wait_for_answer")) {
    return fmt::format(
        "[code:peer_no_answer] The other endpoint never answered the request to open a direct "
        "link ({}). Hint: Check that the other endpoint is powered on and its TarnBeck agent is "
        "running. Or switch this sync pair to Shuttle, which relays through the TarnBeck network "
        "and works in any network environment.",
        text);
  }
  return fmt::format(
      "[code:nat_traversal_failed] A direct connection could not be established ({}). Hint: "
      "Switch this sync pair to Shuttle, which relays through the TarnBeck network and works in "
      "any network environment.",
      text);
}

asio::awaitable<std::variant<p2p::PeerId, std::string>> link_peer_for_sync(
    std::shared_ptr<PeerLinkConnector> connector, SyncPairConfig pair) {
  if (!pair.target_peer_id) {
    co_return std::string(
        "[code:peer_offline] The target endpoint has not registered a peer ID yet. It may still "
        "be starting; TarnBeck will retry automatically.");
  }
  Result<p2p::PeerId> peer = p2p::PeerId::parse(*pair.target_peer_id);
  if (!peer) co_return fmt::format("Invalid peer ID: {}", peer.error().message);
  if (!connector) {
    co_return std::string(
        "P2P sync requires a peer connector and none is wired — daemon wiring bug");
  }
  std::vector<std::string> addrs = pair.target_multiaddrs.value_or(std::vector<std::string>{});
  Result<void> linked =
      co_await connector->connect(*peer, pair.target_endpoint_id, std::move(addrs));
  if (!linked) co_return translate_nat_failure(linked.error().message);
  co_return *peer;
}

}  // namespace tarnbeck::sync
