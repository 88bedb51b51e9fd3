// OVERVIEW: the session guard of the protected routes of the local API. A request names its
// session by the cookie of the agent's port or the "x-session-id" header and shows the
// session's secret in the "x-session-secret" header (session_credentials_from_headers); without
// both, or when the store does not accept them, the request is answered 401
// LOCAL_SESSION_EXPIRED and the protected handler never runs (its body is not read). The guard
// keeps no state and never sends a clearing cookie.
#pragma once

#include <memory>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/session_store.h"

namespace tarnbeck::agent::web {

// |handler| behind the session guard of |store|.
Service session_guarded(std::shared_ptr<SessionStore> store, Service handler);

}  // namespace tarnbeck::agent::web
