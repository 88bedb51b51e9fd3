// OVERVIEW: the session guard of the protected routes of the local API. A request names its
// session by the "tarnbeck_sid" cookie or the "x-session-id" header (session_id_from_headers);
// without one, or when the store does not accept it, the request is answered 401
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
