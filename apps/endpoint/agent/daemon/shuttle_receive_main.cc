// tarnbeck-shuttle-receive: a test helper that runs the daemon's pending-manifest applier of
// one endpoint against a cloud API: every manifest wake-up lists the pending manifests and
// applies them (pair checks, the receiver run, the run report, the cursor commit).
//
//   tarnbeck-shuttle-receive <request JSON | @file>
//
// The request: {"api_url", "token", "index" (the chunk index file), "endpoint" (this endpoint's
// id), "peer_id", "x25519_secret_b64", "x25519_public_b64", "shares": [{"id", "name",
// "path"}], optionally "wake_every_ms" (a manifest wake-up at that period; default 500) and
// "time_divisor" (divides the apply back-off delays; default 1)}. It runs until killed.
//
// {"derive": true, "x25519_secret_b64", "peer_public_b64", "pair"} instead prints the pair key
// as 64 hex digits ({"ok": true, "key_hex"}) and ends.
//
// Log lines go to standard error (filter TARNBECK_LOG, default "tarnbeck=info"). Exit 2 on a
// bad request.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apps/endpoint/agent/daemon/shuttle_apply.h"
#include "core/base/async/spawn.h"
#include "core/base/base64.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/crypto/key_agreement.h"

namespace {

using namespace tarnbeck;
using Json = nlohmann::json;
namespace asio = boost::asio;

std::optional<Json> read_request(std::string_view arg) {
  std::string text(arg);
  if (!arg.empty() && arg.front() == '@') {
    std::ifstream in{std::string(arg.substr(1))};
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

int fail(int code, const std::string& text) {
  std::printf("%s\n", Json{{"ok", false}, {"error", text}}.dump().c_str());
  return code;
}

std::optional<crypto::Key32> key_of(const std::string& b64) {
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Key32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

asio::awaitable<void> tick(std::shared_ptr<Notify> wake, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    wake->notify_one();
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_log_filter(log_filter_from_env("TARNBECK_LOG", "tarnbeck=info"));
  LogOutput to_stderr;
  to_stderr.file = "/dev/stderr";
  to_stderr.color = LogColor::kNever;
  if (auto installed = install_log_output(to_stderr); !installed) return 2;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnbeck-shuttle-receive <request JSON | @file>\n");
    return 2;
  }
  auto request = read_request(argv[1]);
  if (!request) return fail(2, "request is not a JSON object");
  try {
    const Json& r = *request;
    auto secret = key_of(r.at("x25519_secret_b64").get<std::string>());
    if (!secret) return fail(2, "x25519_secret_b64 must be 32 bytes");
    if (r.value("derive", false)) {
      const std::string pair = r.at("pair").get<std::string>();
      auto key = crypto::derive_shuttle_pair_key(
          *secret, r.at("peer_public_b64").get<std::string>(),
          std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
      if (!key) return fail(1, "no key");
      std::printf("%s\n", Json{{"ok", true}, {"key_hex", hex_encode(*key)}}.dump().c_str());
      return 0;
    }
    asio::io_context io;
    auto table = std::make_shared<p2p::ShareTable>();
    agent::ShuttleApplierParts parts;
    parts.api = std::make_shared<const cloud::ApiClient>(
        cloud::with_token(cloud::new_api_client(r.at("api_url").get<std::string>()),
                          r.at("token").get<std::string>()));
    parts.endpoint_id = r.at("endpoint").get<std::string>();
    parts.peer_id = r.value("peer_id", "");
    parts.x25519_b64 = r.value("x25519_public_b64", "");
    parts.x25519_secret = *secret;
    parts.shares = table;
    parts.pool = std::make_shared<BlockingPool>(4, 256);
    parts.index_path = r.at("index").get<std::string>();
    parts.wake = std::make_shared<Notify>();
    parts.time_divisor = r.value("time_divisor", 1u);
    const auto every = std::chrono::milliseconds(r.value("wake_every_ms", 500));
    std::vector<p2p::LocalShare> shares;
    for (const auto& s : r.value("shares", Json::array())) {
      shares.push_back(p2p::LocalShare{s.at("id").get<std::string>(),
                                       s.at("name").get<std::string>(),
                                       s.at("path").get<std::string>()});
    }
    auto setup = [](std::shared_ptr<p2p::ShareTable> t,
                    std::vector<p2p::LocalShare> list) -> asio::awaitable<void> {
      for (auto& s : list) co_await t->register_share(std::move(s));
    };
    spawn_detached(io.get_executor(), setup(table, std::move(shares)), "register shares");
    std::shared_ptr<Notify> wake = parts.wake;
    auto applier = agent::ShuttleApplier::create(io.get_executor(), std::move(parts));
    auto begin = [](std::shared_ptr<agent::ShuttleApplier> a) -> asio::awaitable<void> {
      co_await a->open_shared_index();
      (void)a->start();  // runs until the process ends
    };
    spawn_detached(io.get_executor(), begin(applier), "shuttle applier");
    spawn_detached(io.get_executor(), tick(wake, every), "wake");
    // SIGTERM ends the process with its default action.
    io.run();
    return 0;
  } catch (const std::exception& e) {
    return fail(2, std::string("bad request: ") + e.what());
  }
}
