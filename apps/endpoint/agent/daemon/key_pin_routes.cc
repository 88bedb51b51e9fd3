/*
 * Answers three web routes over the agent's key pinning: status, reset and approval. The two
 * changing routes keep a fixed order: "config.toml" is updated on the blocking pool, then the task
 * handler's state in memory is brought into line through the context's epk control, then
 * key_pinning_changed is notified. A failed file update ends the route before either later step,
 * so the state in memory does not run ahead of the file. The status route joins both sources,
 * taking five values from the file and the removal flag from the handler.
 */
#include "apps/endpoint/agent/daemon/key_pin_routes.h"

#include "apps/endpoint/agent/pipe/epk_approval.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "core/base/log.h"
#include "core/config/config_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
using web::RequestContext;
using web::Response;
using State = std::shared_ptr<WebServerState>;

namespace {

constexpr char kKeyPinLog[] = "tarnbeck_agent::web_server";

// Wraps |data| in the success envelope. It is a template because the status route passes a record
// and the two changing routes a JSON object.
template <class T>
Response pin_answer(T data) {
  codec::ApiAnswer<T> answer;
  answer.success = true;
  answer.data = std::move(data);
  return web::envelope_response(answer);
}

// The configuration as the handlers read it: the defaults when it cannot be read.
config::EndpointConfig load_config_for_pin_routes(const std::filesystem::path& path) {
  // A failed load still leaves the status route a configuration to describe, so it needs no error
  // answer for that case.
  auto cfg = config::load_config_or_default(path);
  return cfg ? std::move(*cfg) : config::default_endpoint_config();
}

// removal_pending is the one member that does not come from the configuration; it stays false when
// the context has no epk control.
struct EpkPinStatus {
  bool pinned = false;
  std::optional<std::string> pinned_fingerprint;
  std::optional<std::string> pinned_at;
  bool pending_key = false;
  std::optional<std::string> pending_fingerprint;
  bool removal_pending = false;
};
EP_RECORD(EpkPinStatus, EP_FIELD(pinned, "pinned"),
          EP_FIELD(pinned_fingerprint, "pinnedFingerprint"), EP_FIELD(pinned_at, "pinnedAt"),
          EP_FIELD(pending_key, "pendingKey"), EP_FIELD(pending_fingerprint, "pendingFingerprint"),
          EP_FIELD(removal_pending, "removalPending"));

struct ApprovePendingKeyRequest {
  std::string expected_fingerprint;
};
EP_RECORD(ApprovePendingKeyRequest, EP_FIELD(expected_fingerprint, "expectedFingerprint"));

// Clears every key-pinning field of "config.toml", under the configuration lock.
Result<void> persist_epk_pin_reset(const std::filesystem::path& config_path) {
  return config::update_config(config_path,
                               [](config::EndpointConfig& c) { config::clear_epk_state(c); });
}

// Runs the approval of the pending key against "config.toml", under the configuration lock; the
// file is written back also when the approval is refused (unchanged then).
Result<Result<pipe::ApprovedKey>> persist_pending_key_approval(
    const std::filesystem::path& config_path, const std::string& expected, WallTime now) {
  // Two results are nested: the outer one tells whether the file could be updated, the inner one
  // whether the approval was accepted. A caller must test the outer one before it looks into the
  // inner.
  return config::update_config(config_path, [&](config::EndpointConfig& c) {
    return pipe::approve_pending_key(c, expected, now);
  });
}

// The task handler's key state follows the file: verifier |key|, both pending flags off.
asio::awaitable<void> epk_handler_cleared(const pipe::DaemonApiState& ctx,
                                          std::optional<std::string> key) {
  // Without a handler the saved file alone carries the change.
  if (!ctx.epk) co_return;
  co_await ctx.epk->update_epk_verifier(std::move(key));
  co_await ctx.epk->log_epk_pending_accept(false);
  co_await ctx.epk->log_epk_removal_pending(false);
}

}  // namespace

asio::awaitable<Response> get_epk_status(State state, RequestContext&) {
  auto job = [path = state->context->config_path] { return load_config_for_pin_routes(path); };
  config::EndpointConfig cfg = co_await state->context->blocking_pool->run(std::move(job));
  EpkPinStatus status;
  status.pinned = cfg.epk_pinned_key.has_value();
  status.pinned_fingerprint = cfg.epk_pinned_fingerprint;
  status.pinned_at = cfg.epk_pinned_at;
  status.pending_key = cfg.epk_pending_key.has_value();
  status.pending_fingerprint = cfg.epk_pending_fingerprint;
  if (state->context->epk)
    status.removal_pending = co_await state->context->epk->epk_removal_pending();
  co_return pin_answer(std::move(status));
}

asio::awaitable<Response> delete_epk_pin(State state, RequestContext&) {
  // The configuration lock may be held by another process for a while: off the network thread.
  auto job = [path = state->context->config_path] { return persist_epk_pin_reset(path); };
  Result<void> updated = co_await state->context->blocking_pool->run(std::move(job));
  // Returning here leaves the handler on its present key when the reset was not saved.
  if (!updated)
    co_return web::envelope_error("Failed to update config: " + updated.error().to_string());
  co_await epk_handler_cleared(*state->context, std::nullopt);
  state->context->key_pinning_changed->notify_one();
  EP_LOG_INFO(kKeyPinLog, "[EPK] Pin reset by local operator");
  co_return pin_answer(nlohmann::json{{"reset", true}});
}

asio::awaitable<Response> post_approve_pending_key(State state, RequestContext& ctx) {
  auto body = web::read_json_body<ApprovePendingKeyRequest>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const std::string expected = std::get<ApprovePendingKeyRequest>(body).expected_fingerprint;
  // The job owns copies of the path and the fingerprint because it runs on a pool thread. The
  // approval time is read when the job runs, not when the request arrives.
  auto job = [path = state->context->config_path, expected] {
    return persist_pending_key_approval(path, expected, std::chrono::system_clock::now());
  };
  Result<Result<pipe::ApprovedKey>> updated =
      co_await state->context->blocking_pool->run(std::move(job));
  if (!updated)
    co_return web::envelope_error("Failed to update config: " + updated.error().to_string());
  // The update went through but the approval was refused: the handler keeps its state and nothing
  // is notified.
  if (!*updated) co_return web::envelope_error(updated->error().message);
  pipe::ApprovedKey approved = std::move(**updated);
  // The key is copied here; the fingerprint is moved only into the answer below, after the log
  // line has used it.
  co_await epk_handler_cleared(*state->context, approved.public_key);
  state->context->key_pinning_changed->notify_one();
  EP_LOG_INFO(kKeyPinLog, "[EPK] Pending key approved (fingerprint: {})", approved.fingerprint);
  co_return pin_answer(
      nlohmann::json{{"approved", true}, {"fingerprint", std::move(approved.fingerprint)}});
}

}  // namespace tarnbeck::agent
