/*
 * Keeps sync state in a SQLite database, keyed by sync pair: recorded chunks and packs, published
 * and applied manifest versions, cached manifest text, receive checkpoints and the source root's
 * mount flag. open_chunk_index creates or upgrades the tables before it hands out the shared
 * ChunkIndex, whose methods then take mu_, bind their values through a Stmt and turn SQLite
 * failures into Error results. Statements obtained through cached() stay prepared until the index
 * is destroyed; the others are finalised when their Stmt goes. Changes that must land together run
 * between BEGIN and COMMIT. A method takes the lock before it builds its Stmt, so the statement is
 * reset or finalised while mu_ is still held.
 */
#include "core/sync/shuttle/chunk_index.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "platform/owned_directory.h"

namespace tarnbeck::shuttle {
namespace {

// Largest value of a SQLite INTEGER, which is a signed 64-bit number. Checks against it come
// before the cast to int64_t, since 2^63 would turn into -2^63 and compare below real versions.
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Runs in order at every open, so a statement added here must be harmless when repeated. IF NOT
// EXISTS leaves an existing table with the columns it has, so a new TEXT column also needs an
// entry in the migrations of open_chunk_index. The default timestamps are whole seconds times
// 1000, not true milliseconds.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS pair_chunks (sync_pair_id TEXT NOT NULL, hash TEXT NOT NULL, "
    "size INTEGER NOT NULL, first_seen_ms INTEGER NOT NULL DEFAULT "
    "(CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY (sync_pair_id, hash))",
    "CREATE TABLE IF NOT EXISTS pair_packs (sync_pair_id TEXT NOT NULL, pack_id TEXT NOT NULL, "
    "size INTEGER NOT NULL, first_seen_ms INTEGER NOT NULL DEFAULT "
    "(CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY (sync_pair_id, pack_id))",
    "DROP TABLE IF EXISTS known_chunks",
    "CREATE TABLE IF NOT EXISTS applied_manifests (sync_pair_id TEXT NOT NULL, "
    "peer_endpoint_id TEXT NOT NULL, version INTEGER NOT NULL, applied_at_ms INTEGER NOT NULL "
    "DEFAULT (CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY (sync_pair_id, "
    "peer_endpoint_id))",
    "CREATE TABLE IF NOT EXISTS published_manifests (sync_pair_id TEXT NOT NULL, endpoint_id "
    "TEXT NOT NULL, version INTEGER NOT NULL, manifest_fingerprint TEXT, published_at_ms "
    "INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY "
    "(sync_pair_id, endpoint_id))",
    "CREATE TABLE IF NOT EXISTS manifest_cache (sync_pair_id TEXT NOT NULL, endpoint_id TEXT NOT "
    "NULL, role TEXT NOT NULL, manifest_json TEXT NOT NULL, updated_ms INTEGER NOT NULL DEFAULT "
    "(CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY (sync_pair_id, endpoint_id, "
    "role))",
    "CREATE TABLE IF NOT EXISTS receive_checkpoints (sync_pair_id TEXT NOT NULL, "
    "peer_endpoint_id TEXT NOT NULL, manifest_version INTEGER NOT NULL, path TEXT NOT NULL, "
    "file_fingerprint TEXT NOT NULL, dest_root TEXT NOT NULL, tmp_path TEXT NOT NULL, "
    "next_chunk_index INTEGER NOT NULL, bytes_written INTEGER NOT NULL, prefix_hash TEXT NOT "
    "NULL, updated_ms INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER) * 1000), "
    "PRIMARY KEY (sync_pair_id, peer_endpoint_id, path))",
    "CREATE TABLE IF NOT EXISTS source_root_state (sync_pair_id TEXT NOT NULL, endpoint_id TEXT "
    "NOT NULL, source_root_path TEXT, is_mount INTEGER NOT NULL, updated_ms INTEGER NOT NULL "
    "DEFAULT (CAST(strftime('%s','now') AS INTEGER) * 1000), PRIMARY KEY (sync_pair_id, "
    "endpoint_id))",
};

// The comparison is strict: a row whose time equals the cutoff ?3 already counts as expired.
constexpr const char* kIsChunkKnown =
    "SELECT 1 FROM pair_chunks WHERE sync_pair_id = ?1 AND hash = ?2 AND first_seen_ms > ?3";
// Recording a hash again also moves first_seen_ms to now, so despite the column's name the time to
// live runs from the latest recording.
constexpr const char* kRecordChunk =
    "INSERT INTO pair_chunks (sync_pair_id, hash, size) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(sync_pair_id, hash) DO UPDATE SET size = excluded.size, first_seen_ms = "
    "CAST(strftime('%s','now') AS INTEGER) * 1000";
// Has no time condition, so it also returns rows that kIsChunkKnown would treat as expired.
constexpr const char* kListChunks = "SELECT hash FROM pair_chunks WHERE sync_pair_id = ?1";
constexpr const char* kRecordPack =
    "INSERT INTO pair_packs (sync_pair_id, pack_id, size) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(sync_pair_id, pack_id) DO UPDATE SET size = excluded.size, first_seen_ms = "
    "CAST(strftime('%s','now') AS INTEGER) * 1000";
constexpr const char* kListPacks = "SELECT pack_id FROM pair_packs WHERE sync_pair_id = ?1";
constexpr const char* kPublishedVersion =
    "SELECT version FROM published_manifests WHERE sync_pair_id = ?1 AND endpoint_id = ?2";
constexpr const char* kPublishedAt =
    "SELECT published_at_ms FROM published_manifests WHERE sync_pair_id = ?1 AND endpoint_id = "
    "?2";
constexpr const char* kPublishedFingerprint =
    "SELECT manifest_fingerprint FROM published_manifests WHERE sync_pair_id = ?1 AND "
    "endpoint_id = ?2";
// The version never goes down, and the fingerprint changes only with a version at least as high.
// With version 10 and fingerprint "a" stored, recording 8 with "b" leaves 10 and "a"; recording 12
// with "b" gives 12 and "b"; recording 12 with NULL gives 12 and keeps "a". published_at_ms moves
// to now in all three cases.
constexpr const char* kRecordPublished =
    "INSERT INTO published_manifests (sync_pair_id, endpoint_id, version, manifest_fingerprint) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(sync_pair_id, endpoint_id) DO UPDATE SET version = "
    "MAX(published_manifests.version, excluded.version), manifest_fingerprint = CASE WHEN "
    "excluded.version >= published_manifests.version THEN "
    "COALESCE(excluded.manifest_fingerprint, published_manifests.manifest_fingerprint) ELSE "
    "published_manifests.manifest_fingerprint END, published_at_ms = "
    "CAST(strftime('%s','now') AS INTEGER) * 1000";
constexpr const char* kCachedManifest =
    "SELECT manifest_json FROM manifest_cache WHERE sync_pair_id = ?1 AND endpoint_id = ?2 AND "
    "role = ?3";
constexpr const char* kCacheManifest =
    "INSERT INTO manifest_cache (sync_pair_id, endpoint_id, role, manifest_json) VALUES (?1, "
    "?2, ?3, ?4) ON CONFLICT(sync_pair_id, endpoint_id, role) DO UPDATE SET manifest_json = "
    "excluded.manifest_json, updated_ms = CAST(strftime('%s','now') AS INTEGER) * 1000";
constexpr const char* kAppliedVersion =
    "SELECT version FROM applied_manifests WHERE sync_pair_id = ?1 AND peer_endpoint_id = ?2";
// Shares manifest_cache with kCacheManifest under the fixed role 'applied', so cached_manifest
// called with that role reads what this wrote.
constexpr const char* kPersistApplied =
    "INSERT INTO manifest_cache (sync_pair_id, endpoint_id, role, manifest_json) VALUES (?1, "
    "?2, 'applied', ?3) ON CONFLICT(sync_pair_id, endpoint_id, role) DO UPDATE SET "
    "manifest_json = excluded.manifest_json, updated_ms = CAST(strftime('%s','now') AS INTEGER) "
    "* 1000";
// Overwrites the version without comparing it. commit_applied_manifest does the comparison first,
// inside the same transaction, and that is what stops the cursor from moving back.
constexpr const char* kAdvanceApplied =
    "INSERT INTO applied_manifests (sync_pair_id, peer_endpoint_id, version) VALUES (?1, ?2, "
    "?3) ON CONFLICT(sync_pair_id, peer_endpoint_id) DO UPDATE SET version = excluded.version, "
    "applied_at_ms = CAST(strftime('%s','now') AS INTEGER) * 1000";
constexpr const char* kLoadCheckpoint =
    "SELECT manifest_version, file_fingerprint, dest_root, tmp_path, next_chunk_index, "
    "bytes_written, prefix_hash FROM receive_checkpoints WHERE sync_pair_id = ?1 AND "
    "peer_endpoint_id = ?2 AND path = ?3";
constexpr const char* kSaveCheckpoint =
    "INSERT INTO receive_checkpoints ( sync_pair_id, peer_endpoint_id, manifest_version, path, "
    "file_fingerprint, dest_root, tmp_path, next_chunk_index, bytes_written, prefix_hash ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(sync_pair_id, "
    "peer_endpoint_id, path) DO UPDATE SET manifest_version = excluded.manifest_version, "
    "file_fingerprint = excluded.file_fingerprint, dest_root = excluded.dest_root, tmp_path = "
    "excluded.tmp_path, next_chunk_index = excluded.next_chunk_index, bytes_written = "
    "excluded.bytes_written, prefix_hash = excluded.prefix_hash, updated_ms = "
    "CAST(strftime('%s','now') AS INTEGER) * 1000";
constexpr const char* kDeleteCheckpoint =
    "DELETE FROM receive_checkpoints WHERE sync_pair_id = ?1 AND peer_endpoint_id = ?2 AND path "
    "= ?3";
// Uses <> rather than <, so a checkpoint of a higher manifest version counts as stale too. The
// condition must stay the same as in kDeleteStaleCheckpoints, or rows would be deleted whose paths
// were not returned.
constexpr const char* kStaleCheckpoints =
    "SELECT dest_root, tmp_path FROM receive_checkpoints WHERE sync_pair_id = ?1 AND "
    "peer_endpoint_id = ?2 AND manifest_version <> ?3";
constexpr const char* kDeleteStaleCheckpoints =
    "DELETE FROM receive_checkpoints WHERE sync_pair_id = ?1 AND peer_endpoint_id = ?2 AND "
    "manifest_version <> ?3";
constexpr const char* kSourceRootIsMount =
    "SELECT is_mount FROM source_root_state WHERE sync_pair_id = ?1 AND endpoint_id = ?2 AND "
    "source_root_path = ?3";
// The trailing WHERE turns the update into a no-op when neither value changed, so updated_ms marks
// the last real change. IS NOT is needed for the path because that column may be NULL, and !=
// against NULL would not count as a change.
constexpr const char* kSaveSourceRoot =
    "INSERT INTO source_root_state (sync_pair_id, endpoint_id, source_root_path, is_mount) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(sync_pair_id, endpoint_id) DO UPDATE SET "
    "source_root_path = excluded.source_root_path, is_mount = excluded.is_mount, updated_ms = "
    "CAST(strftime('%s','now') AS INTEGER) * 1000 WHERE source_root_state.source_root_path IS "
    "NOT excluded.source_root_path OR source_root_state.is_mount != excluded.is_mount";

// Reads the connection's latest error, so it has to be called before another SQLite call on the
// same connection replaces the message. A null handle is what sqlite3_open_v2 leaves when it
// cannot allocate the connection.
Error sqlite_error(sqlite3* db) {
  return Error(Errc::kIo, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// SQL NULL comes back as an empty string, so a caller that must tell the two apart checks the
// column type first, as published_fingerprint does. The length is asked for after the text, the
// order SQLite requires, and keeps embedded NUL characters.
std::string column_text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
                      : std::string();
}

}  // namespace

// One prepared statement with its values bound in order. A cached statement is reset and its
// bindings cleared when the Stmt goes; a private one is finalised.
class ChunkIndex::Stmt {
 public:
  // With |owned| true the Stmt finalises |s|; with false the statement belongs to cache_ and is
  // only made ready for its next use.
  Stmt(sqlite3* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  // The reset matters for cached statements that stopped on a row: until then the read stays open
  // and can hold a lock on the database. Clearing the bindings drops the copied values, so none
  // carries over to the next call.
  ~Stmt() {
    if (owned_) {
      sqlite3_finalize(s_);
    } else {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so |v| need not outlive the call. Parameters are
  // numbered by call order starting at 1, which suits both the ?1 style and the bare ? that
  // forget() uses.
  Stmt& text(std::string_view v) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text64(s_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return *this;
  }
  Stmt& int64(std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  Stmt& null() {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(s_, ++n_);
    return *this;
  }
  // True with a row, false when done.
  Result<bool> step() {
    // The first failed bind stops the later ones and shows up here, so a chain of binds needs no
    // check of its own and a half-bound statement never runs.
    if (rc_ != SQLITE_OK) return sqlite_error(db_);
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_);
  }
  // Takes a single step and ignores a row if there is one. That is enough for INSERT, UPDATE and
  // DELETE, which do all their work in the first step.
  Result<void> run() {
    auto r = step();
    if (!r) return std::move(r).error();
    return ok();
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  bool owned_;
  int n_ = 0;
  int rc_ = SQLITE_OK;
};

Result<std::filesystem::path> chunk_index_path(const config::LocationContext& ctx,
                                               std::string_view endpoint_id) {
  // The id becomes a file name below, so a value that could name another directory is refused, as
  // is one with a NUL, where a C string would end early.
  if (endpoint_id.empty() || endpoint_id == "." || endpoint_id == ".." ||
      endpoint_id.find('/') != std::string_view::npos ||
      endpoint_id.find('\0') != std::string_view::npos) {
    return Error(Errc::kInvalidInput, "chunk index endpoint id is not a plain file name");
  }
  std::filesystem::path root;
  // An explicit config directory or machine mode wins, then the user's config root, then the
  // built-in machine root. In the last case the product directory name is appended twice.
  if (config::env_present(ctx.env, "TARNBECK_CONFIG_DIR") || config::is_machine_mode(ctx)) {
    root = config::config_dir(ctx);
  } else if (auto user = config::user_config_root(ctx)) {
    root = *user / config::kProductDirName;
  } else {
    root = std::filesystem::path(config::kDefaultMachineRoot) / config::kProductDirName /
           config::kProductDirName;
  }
  const std::filesystem::path dir = root / "shuttle-index";
  std::error_code ec;
  // Failures to create the directories are not reported here. The path is returned regardless, and
  // a missing directory surfaces when open_chunk_index fails, as SQLite creates the file but not
  // its parents.
  std::filesystem::create_directories(root, ec);
  (void)platform::make_directory_no_follow(dir, 0700);
  return dir / (std::string(endpoint_id) + ".sqlite");
}

// Accepts one optional sign followed by decimal digits and nothing else, not even spaces. "+60"
// gives 60, while "", "+", "0", "-5" and "6s" give no value.
std::optional<std::int64_t> parse_index_ttl(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Checks before multiplying, because signed overflow is undefined. With v = 922337203685477580
    // the digit 7 still fits and gives the int64 maximum; for the digit 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative || v <= 0) return std::nullopt;
  return v;
}

// An unset variable falls back to the default silently; one that is set but does not parse falls
// back with a warning.
std::int64_t index_ttl_secs_from(const config::EnvLookup& env) {
  auto text = config::env_text(env, "TARNBECK_SYNC_INDEX_TTL_SECS");
  if (!text) return kDefaultIndexTtlSecs;
  if (auto v = parse_index_ttl(*text)) return *v;
  EP_LOG_WARN(kShuttleLogTarget,
              "TARNBECK_SYNC_INDEX_TTL_SECS={} is not a positive integer — using default {}s",
              *text, kDefaultIndexTtlSecs);
  return kDefaultIndexTtlSecs;
}

// The environment is read once per process, on the first call, so later changes to the variable
// have no effect and the warning appears at most once by this route.
std::int64_t index_ttl_secs() {
  static const std::int64_t ttl = index_ttl_secs_from(config::process_env());
  return ttl;
}

ChunkIndex::~ChunkIndex() {
  // The cached statements go before the connection, since sqlite3_close_v2 keeps a connection
  // alive for as long as statements on it remain unfinalised.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Result<std::shared_ptr<ChunkIndex>> ChunkIndex::open_chunk_index(
    const std::filesystem::path& path) {
  const std::string text = path.string();
  // c_str() would end at an embedded NUL and SQLite would open a different, shorter path.
  if (text.find('\0') != std::string::npos) {
    return Error(Errc::kInvalidInput, "path holds a NUL character").wrap("open chunk index");
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ is what keeps two threads
  // from using it at once. A new method that touches db_ has to take it.
  const int rc = sqlite3_open_v2(
      text.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle may exist even when the open failed. Its message has to be read before the close,
    // and the close is still needed to release it.
    Error e = sqlite_error(db);
    sqlite3_close_v2(db);
    return std::move(e).wrap("open chunk index");
  }
  // Another connection that holds the database lock is waited for, up to 5000 ms, before a
  // statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // From here on the index owns the connection, so the early returns below close it. exec() and
  // table_has_column() run without mu_ here because no other thread has the index yet.
  std::shared_ptr<ChunkIndex> index(new ChunkIndex(db));
  index->ttl_secs_ = index_ttl_secs();
  for (const char* sql : kSchema) {
    if (auto r = index->exec(sql); !r) return std::move(r).error();
  }
  // Columns that a table created earlier may lack, because CREATE TABLE IF NOT EXISTS leaves such
  // a table alone. They are added as nullable TEXT, so existing rows hold NULL there and the
  // readers must cope with that.
  const std::pair<const char*, const char*> migrations[] = {
      {"published_manifests", "manifest_fingerprint"},
      {"source_root_state", "source_root_path"},
  };
  for (const auto& [table, column] : migrations) {
    auto has = index->table_has_column(table, column);
    if (!has) return std::move(has).error();
    if (!*has) {
      const std::string alter =
          fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT", table, column);  // constants only
      if (auto r = index->exec(alter.c_str()); !r) return std::move(r).error();
    }
  }
  return index;
}

Error ChunkIndex::db_error() const { return sqlite_error(db_); }

// Takes no lock: the caller holds mu_, or is still opening the index. On failure |msg| is memory
// from SQLite and is released once the error has been built from it; sqlite3_free accepts null.
Result<void> ChunkIndex::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(Errc::kIo, msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return e;
  }
  return ok();
}

// The caller holds mu_ and wraps the result in a Stmt that does not own it. Two live Stmts for the
// same SQL would share one cursor and one set of bindings, so a method must not nest them. A
// failed prepare is not stored, and the next call tries again.
Result<sqlite3_stmt*> ChunkIndex::cached(const char* sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return db_error();
  }
  cache_.emplace(sql, s);
  return s;
}

// Declares two variables and returns from the enclosing method when the prepare fails, so it needs
// a block of its own, a Result return type and mu_ already held.
#define EP_PREPARE(var, sql)                           \
  auto var##_raw = cached(sql);                        \
  if (!var##_raw) return std::move(var##_raw).error(); \
  Stmt var(db_, *var##_raw, false)

Result<bool> ChunkIndex::table_has_column(const char* table, std::string_view column) {
  // |table| is one of the fixed table names; PRAGMA takes no bound table name.
  const std::string sql = fmt::format("PRAGMA table_info({})", table);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return db_error();
  Stmt s(db_, raw, true);
  for (;;) {
    auto row = s.step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    // Column 1 of table_info is the column's name. A table that does not exist yields no rows,
    // hence false and not an error.
    if (column_text(raw, 1) == column) return true;
  }
}

// True when the pair has the hash recorded within the time to live. With now = 1700000000000 and a
// limit of 3600 s the cutoff is 1699996400000, and a row must be later than that.
Result<bool> ChunkIndex::is_chunk_known(std::string_view pair, std::string_view hash) {
  // Clamping to 0 keeps the subtraction below in range: 0 minus the int64 maximum still fits,
  // while a negative clock minus it would overflow.
  const std::int64_t now = std::max<std::int64_t>(0, unix_millis_now());
  // A limit too large to express in milliseconds saturates instead of overflowing. The cutoff then
  // lies far in the past and recorded chunks do not expire.
  const std::int64_t ttl_ms = ttl_secs_ > std::numeric_limits<std::int64_t>::max() / 1000
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : ttl_secs_ * 1000;
  const std::int64_t cutoff = now - ttl_ms;
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kIsChunkKnown);
  s.text(pair).text(hash).int64(cutoff);
  return s.step();
}

Result<void> ChunkIndex::record_chunk(std::string_view pair, std::string_view hash,
                                      std::uint64_t size) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kRecordChunk, -1, &raw, nullptr) != SQLITE_OK) return db_error();
  Stmt s(db_, raw, true);
  return s.text(pair).text(hash).int64(static_cast<std::int64_t>(size)).run();
}

// Deletes |ids| in batches, which bounds the number of parameters in one statement. |prefix| must
// have the pair as its single placeholder and end with the id column's name, as " IN (...)" is
// appended to it. There is no surrounding transaction, so when a later batch fails the earlier
// deletions stay.
Result<void> ChunkIndex::forget(const char* prefix, std::string_view pair,
                                std::span<const std::string> ids) {
  if (ids.empty()) return ok();
  std::lock_guard lock(mu_);
  for (std::size_t start = 0; start < ids.size(); start += kForgetBatch) {
    const std::size_t n = std::min(kForgetBatch, ids.size() - start);
    std::string sql = prefix;
    sql += " IN (";
    // Three ids give " IN (?,?,?)", four parameters together with the pair. With kForgetBatch + 1
    // ids the second round has a single placeholder.
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return db_error();
    Stmt s(db_, raw, true);
    s.text(pair);
    for (std::size_t i = 0; i < n; ++i) s.text(ids[start + i]);
    if (auto r = s.run(); !r) return r;
  }
  return ok();
}

Result<void> ChunkIndex::forget_chunks(std::string_view pair, std::span<const std::string> hashes) {
  return forget("DELETE FROM pair_chunks WHERE sync_pair_id = ? AND hash", pair, hashes);
}

Result<void> ChunkIndex::forget_packs(std::string_view pair, std::span<const std::string> ids) {
  return forget("DELETE FROM pair_packs WHERE sync_pair_id = ? AND pack_id", pair, ids);
}

// The order is unspecified, as the query has no ORDER BY. A pair without rows gives an empty list,
// not an error.
Result<std::vector<std::string>> ChunkIndex::list_chunk_hashes(std::string_view pair) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kListChunks);
  s.text(pair);
  std::vector<std::string> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(column_text(s.get(), 0));
  }
}

Result<void> ChunkIndex::record_pack(std::string_view pair, std::string_view pack_id,
                                     std::uint64_t size) {
  if (size > kI64Max) return Error(Errc::kInvalidInput, "micro-pack size exceeds SQLite INTEGER");
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kRecordPack, -1, &raw, nullptr) != SQLITE_OK) return db_error();
  Stmt s(db_, raw, true);
  return s.text(pair).text(pack_id).int64(static_cast<std::int64_t>(size)).run();
}

Result<std::vector<std::string>> ChunkIndex::list_pack_ids(std::string_view pair) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kListPacks);
  s.text(pair);
  std::vector<std::string> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::move(row).error().wrap("list uploaded micro-packs");
    if (!*row) return out;
    out.push_back(column_text(s.get(), 0));
  }
}

// Chunks and packs are cleared in one transaction, so a failure cannot leave the pair with only
// one of the two lists emptied.
Result<void> ChunkIndex::clear_pair_chunks(std::string_view pair) {
  std::lock_guard lock(mu_);
  auto body = [&]() -> Result<void> {
    if (auto r = exec("BEGIN DEFERRED"); !r) return r;
    for (const char* sql : {"DELETE FROM pair_chunks WHERE sync_pair_id = ?1",
                            "DELETE FROM pair_packs WHERE sync_pair_id = ?1"}) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return db_error();
      Stmt s(db_, raw, true);
      if (auto r = s.text(pair).run(); !r) return r;
    }
    return exec("COMMIT");
  };
  auto r = body();
  // Some errors make SQLite roll back by itself, and a failed BEGIN opens nothing; autocommit is
  // then on and there is nothing to undo. Otherwise, for example after a busy COMMIT, the
  // transaction is still open and would make the next BEGIN fail.
  if (!r && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
  return r;
}

Result<std::uint64_t> ChunkIndex::published_version(std::string_view pair,
                                                    std::string_view endpoint) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kPublishedVersion);
  auto row = s.text(pair).text(endpoint).step();
  // A failed step reads as version 0, just like a missing row; only a failed prepare is reported.
  // applied_manifest_version differs in that it reports both.
  if (!row || !*row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
}

Result<std::optional<std::int64_t>> ChunkIndex::published_at_ms(std::string_view pair,
                                                                std::string_view endpoint) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kPublishedAt);
  auto row = s.text(pair).text(endpoint).step();
  if (!row || !*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(s.get(), 0));
}

Result<std::optional<std::string>> ChunkIndex::published_fingerprint(std::string_view pair,
                                                                     std::string_view endpoint) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kPublishedFingerprint);
  auto row = s.text(pair).text(endpoint).step();
  // A row without a fingerprint is reported as none, so a caller does not mistake it for an empty
  // one.
  if (!row || !*row || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(column_text(s.get(), 0));
}

// Gives a version above the published one, or |now_ms| if that is higher, so versions still rise
// when the clock goes back. Published 1000 and now 900 give 1001; now 5000 gives 5000. It stores
// nothing: until record_published_manifest runs, another call starts from the same published
// version.
Result<std::uint64_t> ChunkIndex::chunk_index_helper(std::string_view pair,
                                                     std::string_view endpoint,
                                                     std::uint64_t now_ms) {
  auto v = published_version(pair, endpoint);
  if (!v) return v;
  // Adding 1 to the largest value would wrap to 0, so that value is kept as it is.
  const std::uint64_t next = *v == std::numeric_limits<std::uint64_t>::max() ? *v : *v + 1;
  return std::max(now_ms, next);
}

Result<void> ChunkIndex::record_published_manifest(std::string_view pair, std::string_view endpoint,
                                                   std::uint64_t version,
                                                   std::optional<std::string_view> fingerprint) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kRecordPublished, -1, &raw, nullptr) != SQLITE_OK) {
    return db_error();
  }
  Stmt s(db_, raw, true);
  s.text(pair).text(endpoint).int64(static_cast<std::int64_t>(version));
  if (fingerprint) {
    s.text(*fingerprint);
  } else {
    // NULL tells the upsert to keep the fingerprint already stored, which an empty string would
    // replace.
    s.null();
  }
  return s.run();
}

Result<std::optional<std::string>> ChunkIndex::cached_manifest(std::string_view pair,
                                                               std::string_view endpoint,
                                                               std::string_view role) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kCachedManifest);
  auto row = s.text(pair).text(endpoint).text(role).step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(column_text(s.get(), 0));
}

Result<void> ChunkIndex::cache_manifest(std::string_view pair, std::string_view endpoint,
                                        std::string_view role, std::string_view json) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kCacheManifest, -1, &raw, nullptr) != SQLITE_OK) return db_error();
  Stmt s(db_, raw, true);
  return s.text(pair).text(endpoint).text(role).text(json).run();
}

Result<std::uint64_t> ChunkIndex::applied_manifest_version(std::string_view pair,
                                                           std::string_view peer) {
  std::lock_guard lock(mu_);
  EP_PREPARE(s, kAppliedVersion);
  auto row = s.text(pair).text(peer).step();
  // 0 means that nothing has been applied from this peer. An error is passed on rather than read
  // as 0.
  if (!row) return std::move(row).error();
  if (!*row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
}

// Stores the manifest text and advances the version in one transaction, so a reader finds both or
// neither. With version 7 stored, 6 changes nothing and still succeeds, 7 writes the text again,
// and 8 replaces the text and advances.
Result<void> ChunkIndex::commit_applied_manifest(std::string_view pair, std::string_view peer,
                                                 std::uint64_t version, std::string_view json) {
  // Must come first: the comparison with the stored version below is signed, and a wrapped value
  // would pass for an old one.
  if (version > kI64Max) {
    return Error(Errc::kInvalidInput, "applied manifest version exceeds SQLite INTEGER");
  }
  std::lock_guard lock(mu_);
  // Sits outside |body| because a failed BEGIN leaves no transaction to roll back.
  if (auto r = exec("BEGIN DEFERRED"); !r) {
    return std::move(r).error().wrap("begin applied manifest commit");
  }
  auto body = [&]() -> Result<void> {
    std::optional<std::int64_t> stored;
    {
      // The inner block finalises this SELECT before the writes and the COMMIT that follow.
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, kAppliedVersion, -1, &raw, nullptr) != SQLITE_OK) {
        return db_error();
      }
      Stmt s(db_, raw, true);
      auto row = s.text(pair).text(peer).step();
      if (!row) return std::move(row).error();
      if (*row) stored = sqlite3_column_int64(raw, 0);
    }
    if (stored && *stored > static_cast<std::int64_t>(version)) {
      // The stale case has written nothing, but the transaction must still be ended or the next
      // BEGIN on this connection would fail.
      if (auto r = exec("COMMIT"); !r) {
        return std::move(r).error().wrap("finish stale applied manifest no-op");
      }
      return ok();
    }
    // Prepares, binds and runs one write, adding |context| to its errors so that a failure names
    // the step. The statement is finalised before the lambda returns.
    const auto run = [&](const char* sql, auto bind, const char* context) -> Result<void> {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
        return db_error().wrap(context);
      }
      Stmt s(db_, raw, true);
      bind(s);
      if (auto r = s.run(); !r) return std::move(r).error().wrap(context);
      return ok();
    };
    if (auto r = run(
            kPersistApplied, [&](Stmt& s) { s.text(pair).text(peer).text(json); },
            "persist applied manifest deletion base");
        !r) {
      return r;
    }
    if (auto r = run(
            kAdvanceApplied,
            [&](Stmt& s) { s.text(pair).text(peer).int64(static_cast<std::int64_t>(version)); },
            "advance applied manifest cursor");
        !r) {
      return r;
    }
    if (auto r = exec("COMMIT"); !r) {
      return std::move(r).error().wrap("commit applied manifest and cursor");
    }
    return ok();
  };
  auto r = body();
  if (!r && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
  return r;
}

Result<std::optional<ReceiveCheckpoint>> ChunkIndex::load_receive_checkpoint(
    std::string_view pair, std::string_view peer, std::string_view path) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kLoadCheckpoint, -1, &raw, nullptr) != SQLITE_OK) {
    return db_error().wrap("load Shuttle receive checkpoint");
  }
  Stmt s(db_, raw, true);
  auto row = s.text(pair).text(peer).text(path).step();
  if (!row) return std::move(row).error().wrap("load Shuttle receive checkpoint");
  if (!*row) return std::optional<ReceiveCheckpoint>();
  ReceiveCheckpoint c;
  c.sync_pair_id = pair;
  c.peer_endpoint_id = peer;
  c.path = path;
  // Column numbers follow the SELECT list of kLoadCheckpoint and start at 0. The pair, peer and
  // path are not selected, as the row was found by them.
  c.manifest_version = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
  c.file_fingerprint = column_text(raw, 1);
  c.dest_root = column_text(raw, 2);
  c.tmp_path = column_text(raw, 3);
  c.next_chunk_index = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 4));
  c.bytes_written = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 5));
  c.prefix_hash = column_text(raw, 6);
  return std::optional<ReceiveCheckpoint>(std::move(c));
}

// A file has one checkpoint per pair and peer, so saving replaces the earlier one even if it
// belonged to another manifest version. The three counters are checked before the lock is taken.
Result<void> ChunkIndex::save_receive_checkpoint(const ReceiveCheckpoint& c) {
  if (c.manifest_version > kI64Max) {
    return Error(Errc::kInvalidInput, "receive checkpoint manifest version exceeds SQLite INTEGER");
  }
  if (c.next_chunk_index > kI64Max) {
    return Error(Errc::kInvalidInput, "receive checkpoint chunk index exceeds SQLite INTEGER");
  }
  if (c.bytes_written > kI64Max) {
    return Error(Errc::kInvalidInput, "receive checkpoint byte count exceeds SQLite INTEGER");
  }
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kSaveCheckpoint, -1, &raw, nullptr) != SQLITE_OK) {
    return db_error().wrap("save Shuttle receive checkpoint");
  }
  Stmt s(db_, raw, true);
  // The calls must follow the column order of kSaveCheckpoint, because each takes the next
  // parameter number. Swapping two text values would raise no error and would store them in each
  // other's column.
  s.text(c.sync_pair_id)
      .text(c.peer_endpoint_id)
      .int64(static_cast<std::int64_t>(c.manifest_version))
      .text(c.path)
      .text(c.file_fingerprint)
      .text(c.dest_root)
      .text(c.tmp_path)
      .int64(static_cast<std::int64_t>(c.next_chunk_index))
      .int64(static_cast<std::int64_t>(c.bytes_written))
      .text(c.prefix_hash);
  if (auto r = s.run(); !r) return std::move(r).error().wrap("save Shuttle receive checkpoint");
  return ok();
}

// Succeeds when there is no such checkpoint, so repeating the call does no harm.
Result<void> ChunkIndex::delete_receive_checkpoint(std::string_view pair, std::string_view peer,
                                                   std::string_view path) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kDeleteCheckpoint, -1, &raw, nullptr) != SQLITE_OK) {
    return db_error();
  }
  Stmt s(db_, raw, true);
  return s.text(pair).text(peer).text(path).run();
}

// Returns the destination root and temporary path of checkpoints made for another manifest
// version, and deletes those rows. With checkpoints at versions 4, 5 and 6 and a current version
// of 5, those at 4 and 6 are taken. Afterwards the index no longer holds these paths, so the
// returned list is the caller's only record of them.
Result<std::vector<std::pair<std::string, std::string>>> ChunkIndex::take_receive_checkpoint_paths(
    std::string_view pair, std::string_view peer, std::uint64_t current_version) {
  if (current_version > kI64Max) {
    return Error(Errc::kInvalidInput, "receive checkpoint manifest version exceeds SQLite INTEGER");
  }
  std::lock_guard lock(mu_);
  using Paths = std::vector<std::pair<std::string, std::string>>;
  // Reading and deleting share a transaction, so the deleted rows are the ones that were read. The
  // paths are returned only after COMMIT succeeds; on failure the rows stay for a later call.
  auto body = [&]() -> Result<Paths> {
    if (auto r = exec("BEGIN DEFERRED"); !r) return std::move(r).error();
    Paths out;
    {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, kStaleCheckpoints, -1, &raw, nullptr) != SQLITE_OK) {
        return db_error();
      }
      Stmt s(db_, raw, true);
      s.text(pair).text(peer).int64(static_cast<std::int64_t>(current_version));
      for (;;) {
        auto row = s.step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        out.emplace_back(column_text(raw, 0), column_text(raw, 1));
      }
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, kDeleteStaleCheckpoints, -1, &raw, nullptr) != SQLITE_OK) {
      return db_error();
    }
    Stmt s(db_, raw, true);
    if (auto r = s.text(pair).text(peer).int64(static_cast<std::int64_t>(current_version)).run();
        !r) {
      return std::move(r).error();
    }
    if (auto r = exec("COMMIT"); !r) return std::move(r).error();
    return out;
  };
  auto r = body();
  if (!r && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
  return r;
}

// No value means the answer is unknown: nothing is stored for the endpoint, or what is stored
// belongs to a root other than |root|. A row whose path is NULL does not match either, as = is
// never true for NULL.
Result<std::optional<bool>> ChunkIndex::source_root_is_mount(std::string_view pair,
                                                             std::string_view endpoint,
                                                             std::string_view root) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kSourceRootIsMount, -1, &raw, nullptr) != SQLITE_OK) {
    return db_error();
  }
  Stmt s(db_, raw, true);
  auto row = s.text(pair).text(endpoint).text(root).step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<bool>();
  return std::optional<bool>(sqlite3_column_int64(raw, 0) != 0);
}

Result<void> ChunkIndex::save_source_root_state(std::string_view pair, std::string_view endpoint,
                                                std::string_view root,
                                                std::optional<bool> is_mount) {
  // An unknown mount state leaves the stored row untouched rather than overwriting an earlier
  // answer.
  if (!is_mount) return ok();
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kSaveSourceRoot, -1, &raw, nullptr) != SQLITE_OK) return db_error();
  Stmt s(db_, raw, true);
  return s.text(pair).text(endpoint).text(root).int64(*is_mount ? 1 : 0).run();
}

void ChunkIndex::set_statement_trace_for_testing(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(mu_);
  trace_ = std::move(sink);
  // An empty sink sets the mask to 0, which turns tracing off. |this| is handed to SQLite as a raw
  // pointer, which holds because the destructor closes the connection.
  sqlite3_trace_v2(
      db_, trace_ ? SQLITE_TRACE_STMT : 0,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        auto* self = static_cast<ChunkIndex*>(ctx);
        if (self->trace_) {
          // This is the statement's text with its placeholders, not the bound values. The sink
          // runs in the middle of a statement, while the calling method holds mu_, so it must not
          // call back into the index.
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          self->trace_(sql != nullptr ? sql : "");
        }
        return 0;
      },
      this);
}

}  // namespace tarnbeck::shuttle
