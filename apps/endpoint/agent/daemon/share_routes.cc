/*
 * Answers the local web API's share requests by turning a JSON body or path parameter into calls
 * on the configuration, the task handler's table, the node and the cloud, then wrapping the
 * outcome in a JSON envelope. The handlers are coroutines that hold the shared server state by
 * value, so it lives until the answer is made. The configuration jobs written here run on the
 * blocking pool, so a wait for the disk or the lock does not hold up the network thread. The
 * handler table and the node may be absent, and the routes test for that before using them.
 */
#include "apps/endpoint/agent/daemon/share_routes.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"
#include "core/node/tarn_node.h"
#include "core/tasks/local_share_creation.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
using web::RequestContext;
using web::Response;
using State = std::shared_ptr<WebServerState>;

namespace {

constexpr char kShareRoutesLog[] = "tarnbeck_agent::web_server";

// One share as the API shows it. It is filled by position from three strings, so reordering the
// members would still compile and put values under the wrong keys.
struct ShareSummary {
  std::string id;
  std::string name;
  std::string local_path;
};
EP_RECORD(ShareSummary, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(local_path, "local_path"));

// The body of POST /api/shares. The folder comes in as "path" but goes out as "local_path" in the
// ShareSummary of the answer.
struct CreateShareRequest {
  std::string name;
  std::string path;
};
EP_RECORD(CreateShareRequest, EP_FIELD(name, "name"), EP_FIELD(path, "path"));

// Removes every authorised share with |id| from "config.toml", under the configuration lock.
Result<void> persist_share_removal(const std::filesystem::path& config_path,
                                   const std::string& id) {
  // An id that matches no entry leaves the list as it was and is not an error here, so a repeated
  // delete still reaches the later steps.
  return config::update_config(config_path, [&](config::EndpointConfig& c) {
    std::erase_if(c.authorized_shares,
                  [&](const config::AuthorizedShare& s) { return s.id == id; });
  });
}

// Removes the share |id| from this device's authorisations, the task handler's table, the node
// and the cloud, in that order; the text to answer with when a step failed, else none.
asio::awaitable<std::optional<std::string>> delete_share_everywhere(State state, std::string id) {
  // The local authorisation goes first: whatever fails later, this device no longer serves it.
  auto job = [path = state->context->config_path, id] { return persist_share_removal(path, id); };
  // The job owns copies of the path and the id, so it needs nothing from this frame while it runs.
  Result<void> revoked = co_await state->context->blocking_pool->run(std::move(job));
  // A failed write ends the removal before the handler, the node or the cloud is touched, and the
  // delete can be repeated.
  if (!revoked) {
    co_return "Failed to revoke share authorization: " + revoked.error().to_string();
  }
  // An absent table or node is skipped and is no failure.
  if (state->handler_shares) {
    std::string handler_id = id;
    co_await state->handler_shares->remove_registered_share(std::move(handler_id));
  }
  if (state->context->node) {
    std::string node_id = id;
    co_await state->context->node->unregister_share(std::move(node_id));
  }
  // Without a client the answer is an error although the local steps are done. They are not
  // undone, and a later delete runs through them again.
  std::optional<cloud::ApiClient> client = web_cloud_client(*state);
  if (!client) co_return "API error: " + not_signed_in_text();
  auto answer = co_await cloud::delete_share(*client, id);
  if (!answer) co_return "API error: " + cloud::describe_api_error(answer.error());
  // A call that went through can still carry a refusal, so the envelope's own flag is tested too.
  if (!answer->success) co_return answer->error.value_or("Failed to delete share");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Response> get_shares(State state, RequestContext&) {
  std::vector<ShareSummary> shares;
  // Without a handler table the answer is an empty list, not an error.
  if (state->handler_shares) {
    for (p2p::LocalShare& s : co_await state->handler_shares->registered_shares()) {
      shares.push_back(ShareSummary{std::move(s.id), std::move(s.name), std::move(s.path)});
    }
  }
  co_return web::envelope_data(std::move(shares));
}

asio::awaitable<Response> post_share(State state, RequestContext& ctx) {
  auto body = web::read_json_body<CreateShareRequest>(ctx);
  // The variant holds either the parsed record or a ready refusal, which goes back as it is.
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  CreateShareRequest request = std::get<CreateShareRequest>(std::move(body));
  std::optional<cloud::ApiClient> client = web_cloud_client(*state);
  if (!client) co_return web::envelope_error("API error: " + not_signed_in_text());
  // Tested before the context below is built, because that calls through the node pointer.
  if (!state->handler_shares || !state->context->node) {
    co_return web::envelope_error("Shares cannot be added while the agent is starting");
  }
  const tasks::LocalShareContext share_ctx{*client,
                                           state->endpoint_id,
                                           config::ConfigStore(state->context->config_path),
                                           state->context->update_slots_dir,
                                           state->handler_shares,
                                           state->context->node->shares(),
                                           state->context->blocking_pool};
  // Copies are handed over because the answer repeats the request's name and path; the creation
  // gives back just the new id.
  std::string name = request.name;
  std::string path = request.path;
  Result<std::string> created =
      co_await tasks::create_local_share(share_ctx, std::move(name), std::move(path), false);
  if (!created) co_return web::envelope_error(created.error().message);
  co_return web::envelope_data(
      ShareSummary{std::move(*created), std::move(request.name), std::move(request.path)});
}

asio::awaitable<Response> delete_share_by_id(State state, RequestContext& ctx) {
  auto removal = delete_share_everywhere(state, ctx.params["id"]);
  // A text means that a step failed, though earlier steps may already have taken effect. No text
  // means the cloud confirmed the removal as well.
  std::optional<std::string> failed = co_await std::move(removal);
  if (failed) co_return web::envelope_error(std::move(*failed));
  co_return web::envelope_data(codec::Unit{});  // {"success":true,"data":null}
}

// The answer of both settings routes. The configuration stores this flag as auto_authorize in its
// shares section.
struct ShareSettings {
  bool allow_cloud_management = false;
};
EP_RECORD(ShareSettings, EP_FIELD(allow_cloud_management, "allow_cloud_management"));

// The body of PATCH /api/shares/settings.
struct ShareSettingsUpdate {
  bool allow_cloud_management = false;
};
EP_RECORD(ShareSettingsUpdate, EP_FIELD(allow_cloud_management, "allow_cloud_management"));

asio::awaitable<Response> get_share_settings(State state, RequestContext&) {
  auto job = [path = state->context->config_path] {
    // Another endpoint type, a configuration that does not load and one without a shares section
    // all read as false; the route reports no error for them.
    if (config::detect_endpoint_type() != "nas") return false;
    auto cfg = config::load_config(path);
    return cfg && cfg->shares && cfg->shares->auto_authorize;
  };
  const bool allowed = co_await state->context->blocking_pool->run(std::move(job));
  co_return web::envelope_data(ShareSettings{allowed});
}

asio::awaitable<Response> patch_share_settings(State state, RequestContext& ctx) {
  auto body = web::read_json_body<ShareSettingsUpdate>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const bool allow = std::get<ShareSettingsUpdate>(body).allow_cloud_management;
  // The lock wait and the file work run off the network thread. The two failure texts tell a
  // file that could not be read from one that could not be written.
  auto job = [path = state->context->config_path, allow]() -> std::optional<std::string> {
    if (config::detect_endpoint_type() != "nas") {
      return std::string("Cloud share management is only supported on NAS endpoints");
    }
    // Kept in a local until the job ends, so that the read, the change and the write below are one
    // step under the lock.
    auto lock = config::lock_config_file(path);
    if (!lock) return "Failed to load share settings: " + lock.error().to_string();
    auto cfg = config::read_config_file(path);
    // Only a missing file is replaced by defaults. Any other read failure ends the job, since
    // writing defaults over an existing file would lose its settings.
    if (!cfg && config::config_error_kind(cfg.error()) == config::ConfigErrorKind::kNotFound) {
      cfg = config::default_endpoint_config();
    }
    if (!cfg) return "Failed to load share settings: " + cfg.error().to_string();
    // An absent section is created first; a present one keeps its other fields, as just the one
    // flag is set.
    if (!cfg->shares) cfg->shares = config::SharesConfig{};
    cfg->shares->auto_authorize = allow;
    if (auto written = config::write_config_file(path, *cfg); !written) {
      return "Failed to save share settings: " + written.error().to_string();
    }
    return std::nullopt;
  };
  std::optional<std::string> failed = co_await state->context->blocking_pool->run(std::move(job));
  // The new value is logged and returned only after the write succeeded.
  if (failed) co_return web::envelope_error(std::move(*failed));
  EP_LOG_INFO(kShareRoutesLog, "[Shares] allow_cloud_management = {}", allow);
  co_return web::envelope_data(ShareSettings{allow});
}

}  // namespace tarnbeck::agent
