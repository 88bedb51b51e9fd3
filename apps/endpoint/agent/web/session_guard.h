// OVERVIEW: the session guard of the protected routes of the local API. A request names its
// session by the cookie "tarnbeck_sid" or the "x-session-id" header; from another machine it also
// shows the session's secret in the "x-session-secret" header (session_credentials_of). A
// loopback connection from an account the server does not admit, a request that names no
// session, or one the store does not accept is answered 401 LOCAL_SESSION_EXPIRED and the
// protected handler never runs (its body is not read). The guard keeps no state and never sends
// a clearing cookie; a request that names several different sessions, none of which the store
// accepts, also gets "Clear-Site-Data: "cookies"", so that the browser drops every cookie of the
// host (other pages of it may have set some with other paths) and the next sign-in is all
// that it sends.
#pragma once

#include <memory>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/session_store.h"

namespace tarnbeck::agent::web {

// |handler| behind the session guard of |store|.
Service session_guarded(std::shared_ptr<SessionStore> store, Service handler);

// |handler| for the admitted local accounts and for other machines (the sign-in steps, which
// their own gates guard); a loopback connection from any other account gets |refusal| and the
// handler never runs.
Service admitted_accounts_only(Service handler, Response refusal);

}  // namespace tarnbeck::agent::web
