#include "apps/endpoint/agent/web/session_guard.h"

#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/layers.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;

namespace {

asio::awaitable<Response> run_guarded(std::shared_ptr<SessionStore> store, Service handler,
                                      RequestContext& ctx) {
  std::optional<SessionCredentials> credentials = session_credentials_of(ctx);
  if (!credentials) co_return local_session_expired();
  const bool several = !credentials->more_ids.empty();
  std::optional<Session> session = co_await store->validate_session(std::move(*credentials));
  if (!session) {
    Response refused = local_session_expired();
    // Cookies of this name that some other page of the host set: a sign-in alone would not
    // remove those of other paths.
    if (several) add_clear_site_data(refused, kClearCookiesValue);
    co_return refused;
  }
  co_return co_await handler(ctx);
}

asio::awaitable<Response> run_admitted(Service handler, Response refusal, RequestContext& ctx) {
  if (ctx.account == PeerAccount::kOther) {
    refusal.version(ctx.request.version());
    co_return refusal;
  }
  co_return co_await handler(ctx);
}

}  // namespace

Service admitted_accounts_only(Service handler, Response refusal) {
  return [handler, refusal](RequestContext& ctx) { return run_admitted(handler, refusal, ctx); };
}

Service session_guarded(std::shared_ptr<SessionStore> store, Service handler) {
  return [store, handler](RequestContext& ctx) { return run_guarded(store, handler, ctx); };
}

}  // namespace tarnbeck::agent::web
