/*
 * Keeps the authorised shares in a TOML file and edits them there. Edits go through change_store,
 * which takes the lock, loads the store, applies a callback and writes the result back if the
 * callback asks for it. Lookups read the file without the lock. A share with an empty id is one
 * the cloud does not know yet, and record_share_cloud_id later gives it its id.
 */
#include "core/config/share_store.h"

#include "core/config/config_error.h"
#include "core/config/config_store.h"
#include "core/config/records_toml.h"
#include "core/config/toml_text.h"
#include "platform/files.h"

namespace tarnbeck::config {
namespace fs = std::filesystem;

namespace {

// Appends to the whole name, so "shares.toml" gives "shares.toml.lock". The lock needs a file of
// its own because a save replaces the store file.
fs::path lock_path(const fs::path& p) {
  fs::path out = p;
  out += ".lock";
  return out;
}

// The folder comes first, since the lock file is created in it. A bare file name has no parent,
// and that step is skipped. The caller must keep the returned lock alive for as long as it works
// on the store.
Result<platform::FileLock> lock_store(const fs::path& path) {
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto r = ensure_private_directory(dir); !r) return config_io_error(r.error());
  }
  auto held = platform::FileLock::acquire(lock_path(path), platform::FileLock::Kind::kExclusive);
  if (!held) return config_io_error(held.error());
  return held;
}

// The caller must already hold the lock, which is not taken here: save_local_share_store and
// change_store both do so first.
Result<void> write_store(const fs::path& path, const LocalShareStore& store) {
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto r = ensure_private_directory(dir); !r) return config_io_error(r.error());
  }
  std::string text = std::string(kShareStoreHeader) + render_share_store(store);
  // Writers hold the store's lock: one fixed temporary name, which a crashed save leaves at
  // most once and the next save replaces.
  fs::path temp = path;
  temp += ".tmp";
  if (auto w = platform::write_file_atomically_via(path, temp, text, 0600); !w) {
    return config_io_error(w.error());
  }
  return ok();
}

// A missing store is an empty one, but a store that does not parse stays an error, so that an edit
// cannot overwrite it with defaults.
Result<LocalShareStore> read_or_default(const fs::path& path) {
  auto s = read_share_store(path);
  if (!s && config_error_kind(s.error()) == ConfigErrorKind::kNotFound) return LocalShareStore{};
  return s;
}

// Loads (missing file: the default store), applies |change| and saves when it says so; all
// under the store's lock.
template <class F>
auto change_store(const fs::path& path, F&& change)
    -> Result<typename std::invoke_result_t<F, LocalShareStore&>::first_type> {
  // Taken before the read, not just before the write: two writers that both read the old store
  // would otherwise lose one of the changes. Held until the function returns.
  EP_ASSIGN_OR_RETURN(platform::FileLock lock, lock_store(path));
  EP_ASSIGN_OR_RETURN(LocalShareStore store, read_or_default(path));
  auto [result, save] = change(store);
  // Without a change the file is left untouched, and a missing one is not created.
  if (save) EP_TRY(write_store(path, store));
  return result;
}

// A share with a known id replaces its earlier entry and moves to the end. Empty ids are exempt,
// or adding one local share would erase all others still waiting for an id.
void append_share(LocalShareStore& store, AuthorizedShare share) {
  if (!share.id.empty()) {
    std::erase_if(store.shares, [&](const AuthorizedShare& s) { return s.id == share.id; });
  }
  store.shares.push_back(std::move(share));
}

}  // namespace

std::string render_share_store(const LocalShareStore& store) {
  std::string version = "version = " + std::to_string(store.version) + "\n";
  std::string sync = std::string("[sync]\nauto_authorize = ") +
                     (store.sync.auto_authorize ? "true" : "false") + "\n";
  // An empty list is a plain key, so it goes before the first table (after a table header it
  // would belong to that table).
  if (store.shares.empty()) return version + "shares = []\n\n" + sync;
  std::string out = version + "\n" + sync;
  for (const auto& s : store.shares) {
    out += "\n[[shares]]\n" + records::render_authorized_share(s);
  }
  return out;
}

// Keys that are absent keep the defaults of LocalShareStore, and unknown top-level keys are
// skipped.
Result<LocalShareStore> parse_share_store(std::string_view text) {
  EP_ASSIGN_OR_RETURN(toml::table table, tomlx::parse(text));
  tomlx::Reader r(text);
  LocalShareStore store;
  for (auto [key, node] : tomlx::in_document_order(table)) {
    std::string_view name = key->str();
    if (name == "version") {
      // The upper limit passed here is what makes the narrowing cast below lossless.
      EP_ASSIGN_OR_RETURN(auto v, r.unsigned_int(*node, UINT32_MAX, "u32"));
      store.version = static_cast<std::uint32_t>(v);
    } else if (name == "sync") {
      EP_ASSIGN_OR_RETURN(auto f, tomlx::record_fields(r, *node, "SyncConfig", {"auto_authorize"}));
      // Null when the table has no "auto_authorize"; the default then stands.
      if (f[0]) {
        EP_ASSIGN_OR_RETURN(store.sync.auto_authorize, r.boolean(*f[0]));
      }
    } else if (name == "shares") {
      EP_ASSIGN_OR_RETURN(store.shares, records::read_authorized_shares(r, *node));
    }
  }
  return store;
}

// The kinds of error are kept apart because read_or_default treats "not found" as an empty store
// and passes the others on.
Result<LocalShareStore> read_share_store(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(path, ec);
  if (ec) return config_not_found(path);
  auto text = platform::read_file(path);
  if (!text) return config_io_error(text.error());
  if (!is_valid_utf8(*text)) return config_io_error("stream did not contain valid UTF-8");
  auto parsed = parse_share_store(*text);
  if (!parsed) return toml_parse_error(parsed.error().message);
  return parsed;
}

// Replaces the whole store without reading what is there. A change to an existing store belongs in
// change_store, which keeps other writers' entries.
Result<void> save_local_share_store(const fs::path& path, const LocalShareStore& store) {
  EP_ASSIGN_OR_RETURN(platform::FileLock lock, lock_store(path));
  return write_store(path, store);
}

bool share_store_exists(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(path, ec);
  return !ec;
}

AuthorizedShare new_authorized_share(std::string id, std::string name, std::string local_path) {
  // The clock is read once for each time.
  AuthorizedShare share{std::move(id), std::move(name), std::move(local_path), utc_now(),
                        std::nullopt};
  share.last_synced_at = utc_now();
  return share;
}

Result<AuthorizedShare> authorize_local_share(const fs::path& path, std::string name,
                                              std::string local_path) {
  // Not known to the cloud yet: never matched with it.
  AuthorizedShare share{"", std::move(name), std::move(local_path), utc_now(), std::nullopt};
  return change_store(path, [&](LocalShareStore& store) {
    // Added without a search for duplicates, so authorising one path twice leaves two entries
    // until record_share_cloud_id merges them.
    store.shares.push_back(share);
    return std::pair{share, true};
  });
}

Result<AuthorizedShare> authorize_cloud_share(const fs::path& path, std::string id,
                                              std::string name, std::string local_path) {
  AuthorizedShare share =
      new_authorized_share(std::move(id), std::move(name), std::move(local_path));
  return change_store(path, [&](LocalShareStore& store) {
    append_share(store, share);
    return std::pair{share, true};
  });
}

// No match and no store file both give an empty optional; a store that cannot be parsed gives an
// error. is_share_authorized answers false in all three cases.
Result<std::optional<AuthorizedShare>> find_authorized_share(const fs::path& path,
                                                             std::string_view id) {
  EP_ASSIGN_OR_RETURN(LocalShareStore store, read_or_default(path));
  for (const auto& s : store.shares) {
    if (s.id == id) return std::optional<AuthorizedShare>(s);
  }
  return std::optional<AuthorizedShare>();
}

bool is_share_authorized(const fs::path& path, std::string_view id) {
  auto store = read_share_store(path);
  if (!store) return false;
  for (const auto& s : store->shares) {
    if (s.id == id) return true;
  }
  return false;
}

// True when an entry was removed; an unknown id gives false and no write.
Result<bool> revoke_authorized_share(const fs::path& path, std::string_view id) {
  return change_store(path, [&](LocalShareStore& store) {
    size_t removed =
        std::erase_if(store.shares, [&](const AuthorizedShare& s) { return s.id == id; });
    return std::pair{removed > 0, removed > 0};
  });
}

Result<bool> record_share_cloud_id(const fs::path& path, std::string_view local_path,
                                   std::string id) {
  return change_store(path, [&](LocalShareStore& store) {
    auto it = std::find_if(store.shares.begin(), store.shares.end(),
                           [&](const AuthorizedShare& s) { return s.local_path == local_path; });
    if (it == store.shares.end()) return std::pair{false, false};
    // A copy, because the erase below removes the entry the iterator points to.
    AuthorizedShare updated = *it;
    updated.id = id;
    updated.last_synced_at = utc_now();
    // Drops every entry for this path, not just the one found: two local entries for "/srv/a"
    // become one with the new id. append_share then removes any entry of another path that held
    // the same id.
    std::erase_if(store.shares,
                  [&](const AuthorizedShare& s) { return s.local_path == local_path; });
    append_share(store, std::move(updated));
    return std::pair{true, true};
  });
}

}  // namespace tarnbeck::config
