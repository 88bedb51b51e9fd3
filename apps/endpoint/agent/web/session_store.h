// OVERVIEW: the local web sessions of signed-in browsers, kept in memory and in "sessions.json"
// beside "config.toml", each bound to the pairing that was current when it was made.
//
// A request names its session by the cookie "tarnbeck_sid" or the "x-session-id" header. Who
// may use a session depends on the connection (PeerAccount, http_types.h): on loopback only an
// admitted local account (local_accounts.h), for which the id is enough; another local account
// gets no session whatever it shows. From another machine (a network bind) the account cannot be
// known, so a request must also show the session's secret in the "x-session-secret" header: the
// secret is handed out once, by a sign-in made from another machine, and the file keeps only
// its SHA-256 digest.
//
// A session is valid while its binding (endpoint id, organisation id and a SHA-256 digest over
// the endpoint id, organisation id and endpoint token) equals the one computed afresh from
// "config.toml", and while it was used within the last 30 days. The file is written atomically,
// owner-only (0600), as {"version":2,"sessions":{id: Session}}; a file of another version or one
// that does not parse is deleted at load (its ids count as disclosed). The endpoint token never
// reaches the file, and log lines show only the first 8 characters of a session id.
//
// Thread-safe: the map is guarded by an asynchronous read-write lock, taken for writing by every
// change (including the refresh of a session's last use); the file is rewritten while it is
// held. Log target "tarnbeck_agent::web_server".
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/web/http_types.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/base/result.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent::web {

struct Session {
  std::string user_id;
  std::string email;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> org_id;
  std::optional<std::string> binding_epoch;
  std::optional<std::string> secret_digest;  // SHA-256 of the secret, 64 lower-case hex digits
  std::uint64_t created_at = 0;              // seconds since 1970
  std::uint64_t last_accessed = 0;           // seconds since 1970
  bool operator==(const Session&) const = default;
};
EP_RECORD(Session, EP_FIELD(user_id, "user_id"), EP_FIELD(email, "email"),
          EP_FIELD(endpoint_id, "endpoint_id"), EP_FIELD(org_id, "org_id"),
          EP_FIELD(binding_epoch, "binding_epoch"), EP_FIELD(secret_digest, "secret_digest"),
          EP_FIELD(created_at, "created_at"), EP_FIELD(last_accessed, "last_accessed"));

struct PersistedSessions {
  std::uint32_t version = 2;
  std::map<std::string, Session> sessions;
};
EP_RECORD(PersistedSessions, EP_FIELD(version, "version"), EP_FIELD(sessions, "sessions"));

struct SessionBinding {
  std::string endpoint_id;
  std::string digest;  // 64 lower-case hex characters
  std::optional<std::string> org_id;
  bool operator==(const SessionBinding&) const = default;
};

inline constexpr std::uint64_t kSessionIdleLimitSecs = 2592000;  // 30 days
inline constexpr char kSessionCookieName[] = "tarnbeck_sid";
inline constexpr char kSessionSecretHeader[] = "x-session-secret";
inline constexpr char kClearSiteDataMarker[] = "clear-site-data";

// |persist_path|'s sibling "clear-site-data".
std::filesystem::path clearing_marker_of(const std::filesystem::path& persist_path);

// What a request shows of its session: the id (cookie or "x-session-id") and, from another
// machine, the secret. No secret: the request comes from an admitted local account.
// A browser sends the cookies of every path that matches and every port of the host under one
// name, so a page served on another port of the machine can add "tarnbeck_sid" cookies of its
// own (one with a longer path comes first); |more_ids| holds the ids the request names after
// |id|, each different from |id| and from each other. The session is the first that validates.
struct SessionCredentials {
  std::string id;
  std::optional<std::string> secret;
  std::vector<std::string> more_ids = {};
};

// A new session as its sign-in hands it to the browser.
struct NewSession {
  std::string id;
  std::string secret;  // 64 lower-case hex digits
};

// None when the configuration cannot be read or lacks endpoint_id or endpoint_token.
std::optional<SessionBinding> compute_session_binding(const std::filesystem::path& config_path);

// The login cookie "tarnbeck_sid=<id>; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000".
std::string session_cookie(std::string_view session_id);
// The clearing cookie "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0" (sign-out).
std::string clear_session_cookie();
// The session ids a request names: the value of every "tarnbeck_sid=" piece of the first Cookie
// header (visible ASCII and tab only; a value may be empty), in order and each once; else the
// trimmed, non-empty "x-session-id" header; else none.
std::vector<std::string> session_ids_from_headers(const boost::beast::http::fields& headers);
// The first of them.
std::optional<std::string> session_id_from_headers(const boost::beast::http::fields& headers);
// What the request of |ctx| shows of a session, by who sent it: none from another local account
// (PeerAccount::kOther); from an admitted local account the session ids alone; from another
// machine the session ids with the trimmed, non-empty "x-session-secret" header (none without).
std::optional<SessionCredentials> session_credentials_of(const RequestContext& ctx);

// The first 8 characters of |session_id|.
std::string_view session_log_prefix(std::string_view session_id);

class SessionStore {
 public:
  // Loads the sessions of |persist_path| that are valid for the current binding, after removing
  // stale temporary files of the persist file. Without a path the store lives in memory only and
  // binds sessions to "__ephemeral__". Never fails.
  // With |pool|, the per-request reads of "config.toml" (the binding) and of the file, and the
  // saves of the file, run on it.
  static std::shared_ptr<SessionStore> new_session_store(
      std::optional<std::filesystem::path> persist_path,
      std::shared_ptr<BlockingPool> pool = nullptr);

  std::optional<SessionBinding> current_session_binding() const;

  // A new session with a fresh secret (which only a sign-in from another machine hands out).
  // Errors (kUnavailable/kIo): "Cannot create a session
  // without a current endpoint binding", "Failed to persist sessions to {}: {}", ...
  boost::asio::awaitable<Result<NewSession>> create_session(std::string user_id, std::string email);

  // The session of the first id of |credentials| (|id|, then |more_ids|) that names a valid one
  // and, when they carry a secret, whose secret it is (its last use renewed in memory); looks at
  // the file again, once, when memory holds none of them (a session another process wrote). A
  // wrong secret leaves the session as it is; a session without a secret opens to no request
  // that must show one.
  boost::asio::awaitable<std::optional<Session>> validate_session(SessionCredentials credentials);

  // Sign-out: removes every session that |credentials| name when held (and, when they carry a
  // secret, it is the session's), and persists the map, also when nothing was removed. On a
  // failed save the sessions are put back and the persist error is returned.
  boost::asio::awaitable<Result<void>> remove_session(SessionCredentials credentials);

  // Unpairing: removes every session and persists the empty map. On a failed save every session
  // is put back and the persist error is returned.
  boost::asio::awaitable<Result<void>> revoke_all_sessions();

  // The web port was held by another local account before this agent listened on it: a page that
  // account served on the agent's address may hold any earlier session and may have left a
  // service worker or stored data in the owner's browser. Every session ends (as by
  // revoke_all_sessions), and clears_site_data() holds until the next create_session, also for
  // a store opened later on the same file (the empty file "clear-site-data" beside it says so).
  // When the emptied map cannot be saved, the earlier sessions are not ended: until a later call
  // (or an unpairing) saves it, or a sign-in's create_session saves the map holding its session
  // alone, validate_session accepts no session at all.
  boost::asio::awaitable<Result<void>> end_sessions_for_port_holder();
  // While true, every answer asks the browser to clear this origin's cache and storage.
  bool clears_site_data() const { return clear_site_data_.load(); }
  // True while sessions that must end could not be ended (see end_sessions_for_port_holder).
  bool sessions_end_pending() const { return end_pending_.load(); }

  // Removes every session idle for the idle limit or longer at |now_secs| (one whose last use
  // lies in the future is kept); when any went, logs "[Session] Purged {} expired sessions" and
  // persists the map, logging a failed save at ERROR (the removal stands). Returns the count.
  boost::asio::awaitable<std::size_t> purge_expired(std::uint64_t now_secs);

  std::size_t size_for_testing();

 private:
  explicit SessionStore(std::optional<std::filesystem::path> persist_path);
  Result<void> persist_sessions(const std::map<std::string, Session>& sessions) const;
  // persist_sessions(sessions_), on the pool when there is one; the caller holds the write lock.
  boost::asio::awaitable<Result<void>> save() const;
  // current_session_binding() and load_session_snapshot(), on the pool when there is one.
  boost::asio::awaitable<std::optional<SessionBinding>> read_binding() const;
  boost::asio::awaitable<std::map<std::string, Session>> read_snapshot(
      std::optional<SessionBinding> binding) const;

  std::optional<std::filesystem::path> persist_path_;
  std::optional<std::filesystem::path> config_path_;
  std::shared_ptr<BlockingPool> pool_;
  RwLock lock_;
  std::map<std::string, Session> sessions_;  // guarded by lock_
  std::atomic<bool> clear_site_data_{false};
  std::atomic<bool> end_pending_{false};
};

// The sessions of the file valid for |binding| (none valid without a binding); a file that does not
// parse or has another version is deleted with a warning.
std::map<std::string, Session> load_session_snapshot(const std::filesystem::path& path,
                                                     const std::optional<SessionBinding>& binding);

}  // namespace tarnbeck::agent::web
