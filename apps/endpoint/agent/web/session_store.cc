#include "apps/endpoint/agent/web/session_store.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/config/config_store.h"
#include "core/crypto/crypto_types.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::web_server";
// 33 bytes; never changes while agents share a "sessions.json".
constexpr std::string_view kBindingLabel = "tarnbeck-local-session-binding-v1";
static_assert(kBindingLabel.size() == 33);
constexpr char kEphemeral[] = "__ephemeral__";

std::uint64_t now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool matches(const Session& s, const SessionBinding& b) {
  return s.endpoint_id == b.endpoint_id && s.org_id == b.org_id && s.binding_epoch == b.digest;
}

std::string secret_digest_of(std::string_view secret) {
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  return hex_encode(ByteSpan(digest.data(), digest.size()));
}

// A request from an admitted local account shows no secret and needs none; one from another
// machine must show the session's.
bool secret_matches(const Session& s, const std::optional<std::string>& secret) {
  if (!secret) return true;
  return s.secret_digest && constant_time_equal(*s.secret_digest, secret_digest_of(*secret));
}

std::uint64_t idle_secs(const Session& s, std::uint64_t now) {
  return s.last_accessed >= now ? 0 : now - s.last_accessed;
}

}  // namespace

std::optional<SessionBinding> compute_session_binding(const fs::path& config_path) {
  auto cfg = config::load_config(config_path);
  if (!cfg || !cfg->endpoint_id || !cfg->endpoint_token) return std::nullopt;
  std::string material(kBindingLabel);
  material += '\0';
  material += *cfg->endpoint_id;
  material += '\0';
  if (cfg->org_id) material += *cfg->org_id;
  material += '\0';
  material += *cfg->endpoint_token;
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
  crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(material.data()), material.size()));
  return SessionBinding{*cfg->endpoint_id, hex_encode(ByteSpan(digest.data(), digest.size())),
                        cfg->org_id};
}

std::string session_cookie(std::string_view session_id) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}", kSessionCookieName,
                     session_id, kSessionIdleLimitSecs);
}

std::string clear_session_cookie() {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0", kSessionCookieName);
}

namespace {
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}
}  // namespace

std::vector<std::string> session_ids_from_headers(const boost::beast::http::fields& headers) {
  std::vector<std::string> ids;
  if (auto it = headers.find(boost::beast::http::field::cookie); it != headers.end()) {
    std::string_view value(it->value().data(), it->value().size());
    if (header_text_ok(value)) {
      const std::string prefix = std::string(kSessionCookieName) + "=";
      std::set<std::string_view> seen;
      while (true) {
        const auto semi = value.find(';');
        const std::string_view piece = trim_blanks(value.substr(0, semi));
        if (piece.starts_with(prefix)) {
          const std::string_view id = piece.substr(prefix.size());
          if (seen.insert(id).second) ids.emplace_back(id);
        }
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
      }
      if (!ids.empty()) return ids;
    }
  }
  if (auto it = headers.find("x-session-id"); it != headers.end()) {
    std::string_view value(it->value().data(), it->value().size());
    if (header_text_ok(value)) {
      value = trim_blanks(value);
      if (!value.empty()) ids.emplace_back(value);
    }
  }
  return ids;
}

std::optional<std::string> session_id_from_headers(const boost::beast::http::fields& headers) {
  std::vector<std::string> ids = session_ids_from_headers(headers);
  if (ids.empty()) return std::nullopt;
  return std::move(ids.front());
}

std::optional<SessionCredentials> session_credentials_of(const RequestContext& ctx) {
  if (ctx.account == PeerAccount::kOther) return std::nullopt;
  std::vector<std::string> ids = session_ids_from_headers(ctx.request);
  if (ids.empty()) return std::nullopt;
  SessionCredentials shown{std::move(ids.front()), std::nullopt,
                           std::vector<std::string>(std::make_move_iterator(ids.begin() + 1),
                                                    std::make_move_iterator(ids.end()))};
  if (ctx.account == PeerAccount::kAdmitted) return shown;
  const auto& headers = ctx.request;
  auto it = headers.find(kSessionSecretHeader);
  if (it == headers.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  if (!header_text_ok(value)) return std::nullopt;
  value = trim_blanks(value);
  if (value.empty()) return std::nullopt;
  shown.secret = std::string(value);
  return shown;
}

std::string_view session_log_prefix(std::string_view id) { return id.substr(0, 8); }

std::map<std::string, Session> load_session_snapshot(const fs::path& path,
                                                     const std::optional<SessionBinding>& binding) {
  auto text = platform::read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = codec::read<PersistedSessions>(*text);
  if (!parsed || parsed->version != 2) {
    EP_LOG_WARN(kLog,
                "[SessionStore] Discarding a session snapshot written before owner-only "
                "permissions ({}). Those session ids are treated as disclosed - sign in again.",
                path.string());
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  std::map<std::string, Session> kept;
  if (!binding) return kept;
  const std::uint64_t now = now_secs();
  for (auto& [id, session] : parsed->sessions) {
    if (matches(session, *binding) && idle_secs(session, now) < kSessionIdleLimitSecs) {
      kept.emplace(id, std::move(session));
    }
  }
  return kept;
}

fs::path clearing_marker_of(const fs::path& persist_path) {
  return persist_path.parent_path() / kClearSiteDataMarker;
}

SessionStore::SessionStore(std::optional<fs::path> persist_path)
    : persist_path_(std::move(persist_path)) {
  if (persist_path_ && persist_path_->has_parent_path()) {
    config_path_ = persist_path_->parent_path() / "config.toml";
  }
}

std::shared_ptr<SessionStore> SessionStore::new_session_store(std::optional<fs::path> persist_path,
                                                              std::shared_ptr<BlockingPool> pool) {
  std::shared_ptr<SessionStore> store(new SessionStore(std::move(persist_path)));
  store->pool_ = std::move(pool);
  std::optional<SessionBinding> binding;
  if (store->config_path_) binding = compute_session_binding(*store->config_path_);
  if (store->persist_path_ && store->persist_path_->has_parent_path()) {
    // Temporary files of an interrupted save: "<name>.<anything>.tmp" and "<name>.tmp".
    const std::string name = store->persist_path_->filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(store->persist_path_->parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.starts_with(name + ".") && entry.ends_with(".tmp")) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
    store->sessions_ = load_session_snapshot(*store->persist_path_, binding);
    std::error_code marked;
    store->clear_site_data_ = fs::exists(clearing_marker_of(*store->persist_path_), marked);
  }
  std::string ids;
  for (const auto& [id, s] : store->sessions_) {
    if (!ids.empty()) ids += ',';
    ids += session_log_prefix(id);
  }
  EP_LOG_INFO(kLog, "[SessionStore] new persist_path={} loaded={} sids=[{}]",
              store->persist_path_ ? store->persist_path_->string() : std::string("None"),
              store->sessions_.size(), ids);
  return store;
}

std::optional<SessionBinding> SessionStore::current_session_binding() const {
  if (!config_path_) return SessionBinding{kEphemeral, kEphemeral, std::nullopt};
  return compute_session_binding(*config_path_);
}

asio::awaitable<std::optional<SessionBinding>> SessionStore::read_binding() const {
  if (!pool_) co_return current_session_binding();
  auto job = [this] { return current_session_binding(); };
  co_return co_await pool_->run(std::move(job));
}

asio::awaitable<std::map<std::string, Session>> SessionStore::read_snapshot(
    std::optional<SessionBinding> binding) const {
  if (!pool_) co_return load_session_snapshot(*persist_path_, binding);
  auto job = [this, binding] { return load_session_snapshot(*persist_path_, binding); };
  co_return co_await pool_->run(std::move(job));
}

Result<void> SessionStore::persist_sessions(const std::map<std::string, Session>& sessions) const {
  if (!persist_path_) return ok();
  PersistedSessions file;
  file.sessions = sessions;
  const std::string text = codec::write(file);
  const fs::path dir = persist_path_->parent_path();
  if (dir.empty()) {
    return Error(Errc::kIo, fmt::format("Failed to persist sessions to {}: session snapshot path "
                                        "has no parent directory",
                                        persist_path_->string()));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to create session directory {}: {}", dir.string(),
                                        ec.message()));
  }
  // "<name>.<UUID>.tmp": the form the sweep at open removes when a save was cut short.
  std::string name = persist_path_->filename().string();
  if (name.empty()) name = "sessions.json";
  const fs::path temp = dir / fmt::format("{}.{}.tmp", name, config::new_machine_id());
  if (auto written = platform::write_file_atomically_via(*persist_path_, temp, text, 0600);
      !written) {
    return Error(Errc::kIo, fmt::format("Failed to persist sessions to {}: {}",
                                        persist_path_->string(), written.error().to_string()));
  }
  return ok();
}

asio::awaitable<Result<void>> SessionStore::save() const {
  if (!pool_) co_return persist_sessions(sessions_);
  // The caller holds the write lock until this returns: the map stays as it is meanwhile.
  auto job = [this] { return persist_sessions(sessions_); };
  co_return co_await pool_->run(std::move(job));
}

asio::awaitable<Result<NewSession>> SessionStore::create_session(std::string user_id,
                                                                 std::string email) {
  auto binding = co_await read_binding();
  if (!binding) {
    co_return Error(Errc::kUnavailable,
                    "Cannot create a session without a current endpoint binding");
  }
  std::array<std::uint8_t, 32> random{};
  if (auto drawn = platform::secure_random_bytes(random); !drawn) {
    co_return Error(Errc::kUnavailable, "Cannot create a session without a random source");
  }
  const std::string secret = hex_encode(ByteSpan(random.data(), random.size()));
  crypto::secure_zero(std::span<std::uint8_t>(random.data(), random.size()));
  const std::string id = config::new_machine_id();  // a version-4 UUID from the kernel's source
  const std::uint64_t now = now_secs();
  Session session{user_id,
                  email,
                  binding->endpoint_id,
                  binding->org_id,
                  binding->digest,
                  secret_digest_of(secret),
                  now,
                  now};
  {
    auto guard = co_await lock_.write();
    if (!guard) co_return std::move(guard).error();
    // Sessions that had to end but could not: this save ends them, or the sign-in fails.
    const bool ending = end_pending_.load();
    std::map<std::string, Session> earlier;
    if (ending) earlier = std::exchange(sessions_, {});
    sessions_[id] = session;
    Result<void> saved = co_await save();
    if (!saved) {
      sessions_.erase(id);
      if (ending) sessions_ = std::move(earlier);
      co_return std::move(saved).error();
    }
    if (ending) end_pending_ = false;
  }
  // The clearing ends with this sign-in; whether the file now exists is for the log line.
  auto settle = [this, cleared = clear_site_data_.exchange(false)] {
    if (cleared && persist_path_) {
      std::error_code gone;
      fs::remove(clearing_marker_of(*persist_path_), gone);
    }
    std::error_code ec;
    return persist_path_.has_value() && fs::exists(*persist_path_, ec);
  };
  bool on_disk = false;
  if (pool_) {
    on_disk = co_await pool_->run(std::move(settle));
  } else {
    on_disk = settle();
  }
  EP_LOG_INFO(kLog, "[SessionStore] create sid={} user={} persist_path={} (now persisted: {})",
              session_log_prefix(id), user_id,
              persist_path_ ? persist_path_->string() : std::string("None"), on_disk);
  co_return NewSession{id, secret};
}

namespace {
// Every id |credentials| name, the first one first.
std::vector<std::string> ids_of(SessionCredentials& credentials) {
  std::vector<std::string> ids;
  ids.reserve(1 + credentials.more_ids.size());
  ids.push_back(std::move(credentials.id));
  for (std::string& more : credentials.more_ids) ids.push_back(std::move(more));
  return ids;
}
}  // namespace

asio::awaitable<std::optional<Session>> SessionStore::validate_session(
    SessionCredentials credentials) {
  const std::optional<std::string> secret = std::move(credentials.secret);
  const std::vector<std::string> ids = ids_of(credentials);
  const std::string& first = ids.front();
  // Looked at under the lock, which an attempt to end the sessions holds until it is decided.
  auto ending = [this, &first] {
    if (!end_pending_.load()) return false;
    EP_LOG_DEBUG(kLog,
                 "[SessionStore] validate sid={} \xE2\x86\x92 refused (the earlier sessions "
                 "have not ended yet)",
                 session_log_prefix(first));
    return true;
  };
  auto binding = co_await read_binding();
  if (!binding) co_return std::nullopt;
  const std::uint64_t now = now_secs();
  // The ids memory does not hold (or held only for an earlier pairing or past the idle limit).
  std::vector<const std::string*> unknown;
  {
    auto guard = co_await lock_.write();
    if (!guard || ending()) co_return std::nullopt;
    for (const std::string& id : ids) {
      if (auto it = sessions_.find(id); it != sessions_.end()) {
        if (matches(it->second, *binding) && idle_secs(it->second, now) <= kSessionIdleLimitSecs) {
          if (!secret_matches(it->second, secret)) {
            EP_LOG_DEBUG(kLog, "[SessionStore] validate sid={} \xE2\x86\x92 wrong secret",
                         session_log_prefix(id));
            continue;
          }
          it->second.last_accessed = now;
          EP_LOG_DEBUG(kLog, "[SessionStore] validate sid={} \xE2\x86\x92 in-memory HIT",
                       session_log_prefix(id));
          co_return it->second;
        }
        sessions_.erase(it);
      }
      unknown.push_back(&id);
    }
  }
  if (unknown.empty()) co_return std::nullopt;
  if (!persist_path_) {
    EP_LOG_DEBUG(kLog, "[SessionStore] validate sid={} \xE2\x86\x92 MISS (no persist_path)",
                 session_log_prefix(*unknown.front()));
    co_return std::nullopt;
  }
  auto guard = co_await lock_.write();
  if (!guard || ending()) co_return std::nullopt;
  auto from_disk = co_await read_snapshot(binding);
  for (const std::string* id : unknown) {
    auto it = from_disk.find(*id);
    if (it == from_disk.end()) continue;
    if (!secret_matches(it->second, secret)) {
      EP_LOG_DEBUG(kLog, "[SessionStore] validate sid={} \xE2\x86\x92 wrong secret",
                   session_log_prefix(*id));
      continue;
    }
    Session renewed = it->second;
    renewed.last_accessed = now;
    for (auto& [k, v] : from_disk) sessions_[k] = v;
    sessions_[*id] = renewed;
    EP_LOG_INFO(
        kLog, "[SessionStore] restored sid={} from disk (full daemon picked up setup-mode session)",
        session_log_prefix(*id));
    co_return renewed;
  }
  EP_LOG_DEBUG(kLog,
               "[SessionStore] validate sid={} \xE2\x86\x92 MISS (disk has {} session(s), ours "
               "not among them)",
               session_log_prefix(*unknown.front()), from_disk.size());
  co_return std::nullopt;
}

asio::awaitable<Result<void>> SessionStore::remove_session(SessionCredentials credentials) {
  const std::optional<std::string> secret = std::move(credentials.secret);
  const std::vector<std::string> ids = ids_of(credentials);
  auto guard = co_await lock_.write();
  if (!guard) co_return std::move(guard).error();
  std::map<std::string, Session> removed;
  for (const std::string& id : ids) {
    if (auto it = sessions_.find(id); it != sessions_.end() && secret_matches(it->second, secret)) {
      removed.insert(sessions_.extract(it));
    }
  }
  Result<void> saved = co_await save();
  if (!saved) {
    sessions_.merge(removed);
    co_return std::move(saved).error();
  }
  co_return ok();
}

asio::awaitable<Result<void>> SessionStore::revoke_all_sessions() {
  auto guard = co_await lock_.write();
  if (!guard) co_return std::move(guard).error();
  std::map<std::string, Session> kept = std::move(sessions_);
  sessions_.clear();
  Result<void> saved = co_await save();
  if (!saved) {
    sessions_ = std::move(kept);
    co_return std::move(saved).error();
  }
  end_pending_ = false;
  co_return ok();
}

asio::awaitable<Result<void>> SessionStore::end_sessions_for_port_holder() {
  clear_site_data_ = true;
  // Until the emptied map is saved, no session opens (a request in between included).
  end_pending_ = true;
  Result<void> revoked = co_await revoke_all_sessions();
  if (persist_path_) {
    // Kept on disk, so that the next start of the agent asks browsers to clear it all the same.
    auto mark = [marker = clearing_marker_of(*persist_path_)] {
      return platform::write_file_atomically(marker, "", 0600);
    };
    Result<void> marked = ok();
    if (pool_) {
      marked = co_await pool_->run(std::move(mark));
    } else {
      marked = mark();
    }
    if (!marked && revoked) co_return std::move(marked).error();
  }
  co_return revoked;
}

asio::awaitable<std::size_t> SessionStore::purge_expired(std::uint64_t now) {
  auto guard = co_await lock_.write();
  if (!guard) co_return 0;
  std::size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (idle_secs(it->second, now) >= kSessionIdleLimitSecs) {
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed == 0) co_return 0;
  EP_LOG_INFO(kLog, "[Session] Purged {} expired sessions", removed);
  Result<void> saved = co_await save();
  if (!saved) {
    EP_LOG_ERROR(kLog, "[SessionStore] Failed to persist expiry purge: {}", saved.error().message);
  }
  co_return removed;
}

std::size_t SessionStore::size_for_testing() { return sessions_.size(); }

}  // namespace tarnbeck::agent::web
