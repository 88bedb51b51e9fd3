#include "core/tasks/share_management.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/async/select.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using json = nlohmann::json;

json relay_refusal(std::string_view text, std::optional<std::string_view> code) {
  json answer = json::object();
  if (code) answer["code"] = std::string(*code);
  answer["error"] = std::string(text);
  answer["success"] = false;
  return answer;
}

namespace {

bool is_nas(const ShareManagementContext& ctx) {
  return config::detect_endpoint_type(ctx.machine_root) == "nas";
}

asio::awaitable<Result<config::EndpointConfig>> load(const ShareManagementContext& ctx) {
  std::filesystem::path path = *ctx.config_path;
  auto job = [path = std::move(path)] { return config::load_config(path); };
  Result<Result<config::EndpointConfig>> loaded = co_await run_blocking_job(
      *ctx.pool, std::move(job), "config load task failed", "share management config load");
  if (!loaded) co_return std::move(loaded).error();
  co_return std::move(*loaded);
}

json load_refusal(const Error& e) {
  return relay_refusal("Failed to load endpoint config: " + e.message);
}

bool enabled(const config::EndpointConfig& cfg) { return cfg.shares && cfg.shares->auto_authorize; }

json serialize_share_reconcile_entry(const signaling::SharesChangedEntry& s) {
  return json{{"id", s.id}, {"localPath", s.local_path}, {"name", s.name}};
}

json shares_answer(const std::vector<signaling::SharesChangedEntry>& shares) {
  json list = json::array();
  for (const auto& s : shares) list.push_back(serialize_share_reconcile_entry(s));
  json answer = json::object();
  answer["shares"] = std::move(list);
  answer["success"] = true;
  return answer;
}

// The reply, or none when |wait| passed first. An empty closed slot gives a failed receive.
asio::awaitable<std::optional<Result<ShareReconcileResult>>> wait_for_reply(
    std::shared_ptr<ShareReconcileReplyChannel> slot, std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto reply = slot->receive();
  auto first = co_await select(std::move(tick), std::move(reply));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

}  // namespace

asio::awaitable<json> share_management_status(const ShareManagementContext& ctx) {
  if (!is_nas(ctx)) {
    co_return json{{"data", {{"enabled", false}, {"supported", false}}}, {"success", true}};
  }
  if (!ctx.config_path) co_return relay_refusal("Endpoint config path is unavailable");
  Result<config::EndpointConfig> cfg = co_await load(ctx);
  if (!cfg) co_return load_refusal(cfg.error());
  co_return json{{"data", {{"enabled", enabled(*cfg)}, {"supported", true}}}, {"success", true}};
}

asio::awaitable<json> reconcile_cloud_shares(const ShareManagementContext& ctx,
                                             std::optional<json> payload) {
  std::optional<std::vector<ShareReconcileEntry>> entries = read_sync_shares_payload(payload);
  if (!entries) co_return relay_refusal("Missing or invalid shares array in payload");
  if (!ctx.config_path) co_return relay_refusal("Endpoint config path is unavailable");
  Result<config::EndpointConfig> cfg = co_await load(ctx);
  if (!cfg) co_return load_refusal(cfg.error());
  if (!is_nas(ctx)) {
    co_return relay_refusal("Cloud share management is only supported on NAS endpoints",
                            kShareManagementUnsupportedCode);
  }
  if (!enabled(*cfg)) {
    co_return relay_refusal("Cloud share management is disabled on this endpoint",
                            kShareManagementDisabledCode);
  }
  if (!ctx.share_reconcile_tx) {
    co_return relay_refusal("Share reconciliation service is unavailable");
  }
  auto [slot, reply] = new_share_reconcile_reply();
  ShareReconcileRequest request{std::move(*entries), std::move(reply)};
  auto [ec] = co_await ctx.share_reconcile_tx->async_send(std::move(request),
                                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return relay_refusal("Share reconciliation service stopped");
  std::optional<Result<ShareReconcileResult>> got =
      co_await wait_for_reply(slot, ctx.reconcile_wait);
  if (!got) {
    co_return relay_refusal("Share reconciliation timed out", kShareReconciliationTimeoutCode);
  }
  if (!*got) {
    co_return relay_refusal("Share reconciliation service did not acknowledge the request");
  }
  ShareReconcileResult result = std::move(**got);
  if (!result.ok) co_return relay_refusal(result.error);
  co_return shares_answer(result.shares);
}

}  // namespace tarnbeck::tasks
