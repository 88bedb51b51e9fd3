// OVERVIEW: the chunk index, the shuttle's local memory: one SQLite database per endpoint that
// remembers, per sync pair, which chunks and micro-packs this endpoint already placed in the
// object store, which manifest version it published with which fingerprint, the last published
// and applied manifests as JSON, how far it applied each peer's manifests, where partly
// received files stand, and what the pair's source root looked like at the last run.
//
// Every statement binds its values; no id, hash or path is ever written into statement text.
// A ChunkIndex holds one connection behind one lock; every operation holds the lock from its
// first to its last statement, so operations of one holder never interleave. Several holders on
// the same file coordinate through SQLite's file locking (busy wait 5 s). Operations are short
// and synchronous, and may wait that long for another holder's lock: a coroutine runs them on
// the blocking pool, never on its event loop. Errors carry SQLite's message (Errc::kIo) with the
// contexts named below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/config/env.h"
#include "core/config/locations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnbeck::shuttle {

inline constexpr std::int64_t kDefaultIndexTtlSecs = 432'000;
// Ids bound per IN-list delete.
inline constexpr std::size_t kForgetBatch = 500;

// The index file of |endpoint_id|: "<data root>/shuttle-index/<endpoint id>.sqlite", where the
// data root is the configuration directory (TARNBECK_CONFIG_DIR when set, else the machine
// directory in machine mode, else the user's roaming folder joined with "tarnbeck"). Creates
// "shuttle-index" (0700) when missing and ignores a failure to. Errors: kInvalidInput "chunk
// index endpoint id is not a plain file name" for an empty id, ".", "..", or one holding '/'
// or NUL.
Result<std::filesystem::path> chunk_index_path(const config::LocationContext& ctx,
                                               std::string_view endpoint_id);

// An optional sign and decimal digits, fitting 64 bits, above 0.
std::optional<std::int64_t> parse_index_ttl(std::string_view text);
// TARNBECK_SYNC_INDEX_TTL_SECS: unset gives 432000 silently; anything parse_index_ttl refuses
// logs "TARNBECK_SYNC_INDEX_TTL_SECS=<text> is not a positive integer — using default 432000s"
// at warning level and gives 432000.
std::int64_t index_ttl_secs_from(const config::EnvLookup& env);
// index_ttl_secs_from the process environment, worked out once per process.
std::int64_t index_ttl_secs();

struct ReceiveCheckpoint {
  std::string sync_pair_id;
  std::string peer_endpoint_id;
  std::uint64_t manifest_version = 0;
  std::string path;
  std::string file_fingerprint;
  std::string dest_root;
  std::string tmp_path;
  std::uint64_t next_chunk_index = 0;
  std::uint64_t bytes_written = 0;
  std::string prefix_hash;
  bool operator==(const ReceiveCheckpoint&) const = default;
};

class ChunkIndex {
 public:
  ~ChunkIndex();
  ChunkIndex(const ChunkIndex&) = delete;
  ChunkIndex& operator=(const ChunkIndex&) = delete;

  // Opens (creating) the database, creates the tables, drops the legacy global table and adds
  // the columns older files lack. Errors: "open chunk index" over SQLite's message.
  static Result<std::shared_ptr<ChunkIndex>> open_chunk_index(const std::filesystem::path& path);

  // Chunks and micro-packs placed in the store, keyed by the pair's index scope. A chunk counts
  // as known for the time-to-live after its last recording.
  Result<bool> is_chunk_known(std::string_view pair, std::string_view hash);
  Result<void> record_chunk(std::string_view pair, std::string_view hash, std::uint64_t size);
  Result<void> forget_chunks(std::string_view pair, std::span<const std::string> hashes);
  Result<std::vector<std::string>> list_chunk_hashes(std::string_view pair);
  // Errors: "micro-pack size exceeds SQLite INTEGER" above 2^63 - 1, before any write.
  Result<void> record_pack(std::string_view pair, std::string_view pack_id, std::uint64_t size);
  Result<void> forget_packs(std::string_view pair, std::span<const std::string> pack_ids);
  // Errors: "list uploaded micro-packs" over a failure while reading rows.
  Result<std::vector<std::string>> list_pack_ids(std::string_view pair);
  // Both tables of |pair| in one transaction.
  Result<void> clear_pair_chunks(std::string_view pair);

  // Published manifests. A failure to run these reads as absent (0); only a failure to prepare
  // the statement is an error.
  Result<std::uint64_t> published_version(std::string_view pair, std::string_view endpoint);
  Result<std::optional<std::int64_t>> published_at_ms(std::string_view pair,
                                                      std::string_view endpoint);
  Result<std::optional<std::string>> published_fingerprint(std::string_view pair,
                                                           std::string_view endpoint);
  // The next version: max(now in Unix ms, published + 1), saturating.
  Result<std::uint64_t> chunk_index_helper(std::string_view pair, std::string_view endpoint,
                                           std::uint64_t now_ms);
  // The version never decreases; the fingerprint follows only a version at least the stored.
  Result<void> record_published_manifest(std::string_view pair, std::string_view endpoint,
                                         std::uint64_t version,
                                         std::optional<std::string_view> fingerprint);
  Result<void> record_published_version(std::string_view pair, std::string_view endpoint,
                                        std::uint64_t version) {
    return record_published_manifest(pair, endpoint, version, std::nullopt);
  }

  // Manifest cache, role "published" or "applied".
  Result<std::optional<std::string>> cached_manifest(std::string_view pair,
                                                     std::string_view endpoint,
                                                     std::string_view role);
  Result<void> cache_manifest(std::string_view pair, std::string_view endpoint,
                              std::string_view role, std::string_view json);

  // The receiver's cursor.
  Result<std::uint64_t> applied_manifest_version(std::string_view pair, std::string_view peer);
  // Stores the manifest and advances the cursor together; an older version is a no-op.
  // Errors: "applied manifest version exceeds SQLite INTEGER"; contexts "begin applied manifest
  // commit", "finish stale applied manifest no-op", "persist applied manifest deletion base",
  // "advance applied manifest cursor", "commit applied manifest and cursor".
  Result<void> commit_applied_manifest(std::string_view pair, std::string_view peer,
                                       std::uint64_t version, std::string_view json);

  // Receive checkpoints. Errors: "receive checkpoint {manifest version|chunk index|byte count}
  // exceeds SQLite INTEGER"; contexts "load Shuttle receive checkpoint", "save Shuttle receive
  // checkpoint".
  Result<std::optional<ReceiveCheckpoint>> load_receive_checkpoint(std::string_view pair,
                                                                   std::string_view peer,
                                                                   std::string_view path);
  Result<void> save_receive_checkpoint(const ReceiveCheckpoint& checkpoint);
  Result<void> delete_receive_checkpoint(std::string_view pair, std::string_view peer,
                                         std::string_view path);
  // Removes the checkpoints of other versions and returns their (dest_root, tmp_path).
  Result<std::vector<std::pair<std::string, std::string>>> take_receive_checkpoint_paths(
      std::string_view pair, std::string_view peer, std::uint64_t current_version);

  // Source root state; a row of another path reads as absent.
  Result<std::optional<bool>> source_root_is_mount(std::string_view pair, std::string_view endpoint,
                                                   std::string_view root);
  // Nothing is written when |is_mount| is unknown; an unchanged row keeps its time.
  Result<void> save_source_root_state(std::string_view pair, std::string_view endpoint,
                                      std::string_view root, std::optional<bool> is_mount);

  void set_ttl_secs_for_testing(std::int64_t secs) { ttl_secs_ = secs; }
  // Calls |sink| with the text of every statement run on this connection (bound values are
  // not expanded).
  void set_statement_trace_for_testing(std::function<void(std::string_view)> sink);

 private:
  class Stmt;
  explicit ChunkIndex(sqlite3* db) : db_(db) {}
  Result<void> exec(const char* sql);
  Result<sqlite3_stmt*> cached(const char* sql);
  Result<void> forget(const char* table_sql_prefix, std::string_view pair,
                      std::span<const std::string> ids);
  Result<bool> table_has_column(const char* table, std::string_view column);
  Error db_error() const;

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::int64_t ttl_secs_ = kDefaultIndexTtlSecs;
  std::function<void(std::string_view)> trace_;
};

}  // namespace tarnbeck::shuttle
