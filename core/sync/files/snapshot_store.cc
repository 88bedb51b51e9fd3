/*
 * Turns leg ids into file names and moves snapshots between memory and JSON files. A change runs
 * through update_sync_snapshot: the path is resolved, the lock for that path taken, the stored
 * state loaded and filtered, the callback applied, and the result written to a temporary file that
 * is renamed over the old one. Loading answers trouble with a new snapshot, while the path and
 * save functions return an Error. The state shared between threads is the lock registry, keyed by
 * path, so writers must take their path from snapshot_path_for_leg to meet on the same mutex.
 */
#include "core/sync/files/snapshot_store.h"

#include <map>
#include <span>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "platform/confined_dir.h"
#include "platform/durable_entry.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

EP_CODEC_INSTANTIATE(tarnbeck::sync::SyncSnapshot)

namespace tarnbeck::sync::detail {

// The snapshot as read from its file: "dirs" may also be null there, which reads as no
// directories (the written form always has the list).
struct StoredSnapshot {
  // Members that are not optional must be in the file: without last_synced_at the whole parse
  // fails and the caller gets a new snapshot. The optional ones may be missing.
  std::string sync_pair_id;
  std::uint64_t last_synced_at = 0;
  std::map<std::string, FileSyncState> files;
  std::optional<std::vector<std::string>> dirs;
  std::optional<std::string> source_root_path;
  std::optional<bool> source_root_is_mount;
};
EP_RECORD(StoredSnapshot, EP_FIELD(sync_pair_id, "sync_pair_id"),
          EP_FIELD(last_synced_at, "last_synced_at"), EP_FIELD(files, "files"),
          EP_FIELD(dirs, "dirs"), EP_FIELD(source_root_path, "source_root_path"),
          EP_FIELD(source_root_is_mount, "source_root_is_mount"));

}  // namespace tarnbeck::sync::detail

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReverseSuffix = ":reverse";

Error refused(std::string_view leg) {
  return Error(Errc::kInvalidInput,
               "refusing snapshot write for suspicious leg id " + std::string(leg));
}

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace

SyncSnapshot new_sync_snapshot(std::string leg) {
  SyncSnapshot s;
  s.sync_pair_id = std::move(leg);
  return s;
}

fs::path sync_state_dir(const fs::path& config_dir) { return config_dir / "sync"; }

bool is_valid_leg_id(std::string_view leg) {
  // A NUL would end the file name there for the system, so the snapshot would land in (and
  // replace) another leg's file.
  return !leg.empty() && leg.size() <= 256 &&
         leg.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         leg.find("..") == std::string_view::npos;
}

std::string reverse_leg_id(std::string_view leg) {
  // The 8 is the length of kReverseSuffix, so the two must change together: "pair-1:reverse" is
  // cut from 14 to 6 characters, "pair-1".
  if (leg.ends_with(kReverseSuffix)) return std::string(leg.substr(0, leg.size() - 8));
  return std::string(leg) + std::string(kReverseSuffix);
}

std::string snapshot_file_name(std::string_view leg) {
  if (leg.find(':') == std::string_view::npos) return std::string(leg) + ".json";
  // The digest is 64 hex digits, so such a name has 14 + 64 + 5 = 83 characters whatever the
  // length of the id, and no ":" reaches the file system.
  return "tarnbeck-sync-" + blake3_hex(blake3(leg)) + ".json";
}

Result<fs::path> snapshot_path_for_leg(const fs::path& dir, std::string_view leg) {
  // Checked before the directory is made, so a refused id leaves nothing on disk.
  if (!is_valid_leg_id(leg)) return refused(leg);
  if (Result<void> made = platform::ensure_directory(dir, 0700); !made) {
    return Error(made.error().code,
                 "Failed to create sync dir " + shown(dir) + ": " + made.error().message);
  }
  Result<fs::path> resolved = platform::canonical_path(dir);
  if (!resolved) {
    return Error(resolved.error().code,
                 "Failed to resolve sync dir " + shown(dir) + ": " + resolved.error().message);
  }
  // The canonical directory gives one path per file however |dir| was spelled; snapshot_file_lock
  // compares paths, so two spellings would otherwise get two mutexes.
  return *resolved / snapshot_file_name(leg);
}

bool path_has_nas_system_dir(std::string_view path, bool include_last) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string_view part = path.substr(start, last ? std::string_view::npos : slash - start);
    // With |include_last| false, "#recycle/a.txt" matches at its first component, while
    // "#root-file.txt" is itself the last one and does not.
    if (!part.empty() && (part.front() == '#' || part.front() == '@') && (!last || include_last)) {
      return true;
    }
    if (last) break;
    start = slash + 1;
  }
  return false;
}

SyncSnapshot load_sync_snapshot(const fs::path& dir, std::string_view leg) {
  if (!is_valid_leg_id(leg)) return new_sync_snapshot(std::string(leg));
  Result<std::string> text = platform::read_file(dir / snapshot_file_name(leg));
  // Text that is not UTF-8 is treated like a missing file, without the warning a failed parse
  // gets.
  if (!text || !is_valid_utf8(*text)) return new_sync_snapshot(std::string(leg));
  Result<detail::StoredSnapshot> stored = codec::read<detail::StoredSnapshot>(*text);
  if (!stored) {
    EP_LOG_WARN(kSyncLogTarget, "[Sync] Failed to parse snapshot {}: {}", leg,
                stored.error().message);
    return new_sync_snapshot(std::string(leg));
  }
  SyncSnapshot parsed;
  parsed.sync_pair_id = std::move(stored->sync_pair_id);
  parsed.last_synced_at = stored->last_synced_at;
  parsed.files = std::move(stored->files);
  parsed.dirs = std::move(stored->dirs).value_or(std::vector<std::string>{});
  parsed.source_root_path = std::move(stored->source_root_path);
  parsed.source_root_is_mount = stored->source_root_is_mount;
  // The last component of a file's path is the file itself, which may begin with "#" or "@"; for
  // dirs below it is a folder and counts. As update_sync_snapshot starts from this result, its
  // next save drops the filtered entries from the file too.
  std::erase_if(parsed.files,
                [](const auto& kv) { return path_has_nas_system_dir(kv.first, false); });
  std::erase_if(parsed.dirs, [](const std::string& d) { return path_has_nas_system_dir(d, true); });
  return parsed;
}

Result<void> save_sync_snapshot(const fs::path& path, const SyncSnapshot& snapshot) {
  // Refused before the temporary file exists, so the stored snapshot is untouched.
  if (snapshot.source_root_path && !is_valid_utf8(*snapshot.source_root_path)) {
    return Error(Errc::kInvalidInput,
                 "Failed to serialize snapshot: path contains invalid UTF-8 characters");
  }
  const std::string text = codec::write_pretty(snapshot);
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "snapshot.json";
  // Beside the file, hidden and ending in ".tmp": never taken for a snapshot of any leg.
  const fs::path temp =
      path.parent_path() / ("." + name + "." + platform::random_uuid_v4() + ".tmp");
  const auto failed = [&temp](std::string_view what, const fs::path& named, const Error& error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    // The cause's text is preferred because |what| already names the step; the message then ends
    // in the system's own words, such as "Permission denied".
    const std::string why = error.cause ? error.cause.message() : error.message;
    return Error(error.code, std::string(what) + " " + shown(named) + ": " + why, error.cause);
  };
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (std::optional<platform::DurableWriteError> wrote =
          platform::write_new_file_synced(temp, bytes)) {
    switch (wrote->stage) {
      case platform::DurableStage::kCreate:
        return failed("Failed to create snapshot temp", temp, wrote->error);
      case platform::DurableStage::kWrite:
        return failed("Failed to write snapshot temp", temp, wrote->error);
      case platform::DurableStage::kSync:
        return failed("Failed to sync snapshot temp", temp, wrote->error);
    }
  }
  // The temporary file lies in the target's directory and was synced before this point, so the new
  // name never refers to half-written content.
  if (Result<void> moved = platform::rename_durably(temp, path, true); !moved) {
    return failed("Failed to finalize snapshot", path, moved.error());
  }
  return ok();
}

std::shared_ptr<std::mutex> snapshot_file_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<fs::path, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> hold(registry_mu);
  // Drops the paths whose mutex nobody holds any more, so the map does not grow with each path
  // ever used.
  std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
  std::weak_ptr<std::mutex>& slot = registry[path];
  // The registry keeps weak pointers, so a slot can be empty because it is new or because its last
  // holder has just let go; both cases get a fresh mutex.
  if (std::shared_ptr<std::mutex> alive = slot.lock()) return alive;
  auto made = std::make_shared<std::mutex>();
  slot = made;
  return made;
}

Result<void> check_source_root(const fs::path& dir, std::string_view leg) {
  if (!is_valid_leg_id(leg)) return refused(leg);
  EP_ASSIGN_OR_RETURN(fs::path path, snapshot_path_for_leg(dir, leg));
  std::shared_ptr<std::mutex> mu = snapshot_file_lock(path);
  std::lock_guard<std::mutex> hold(*mu);
  (void)load_sync_snapshot(dir, leg);
  return ok();
}

// Trouble with the leg id or state directory ends the call before a possibly long scan. The leg's
// lock is released when check_source_root returns, so the scan does not block writers.
Result<ScanResult> scan_leg_source(const fs::path& dir, std::string_view leg, const fs::path& root,
                                   std::shared_ptr<const platform::AccountAccess> reader) {
  EP_TRY(check_source_root(dir, leg));
  return scan_folder(root, std::move(reader));
}

Result<std::size_t> record_sync_proofs(
    const fs::path& dir, std::string_view leg,
    const std::vector<std::pair<std::string, FileSyncState>>& proofs) {
  if (proofs.empty()) return std::size_t{0};
  std::size_t count = 0;
  Result<void> done = update_sync_snapshot(dir, leg, [&](SyncSnapshot& snap) {
    for (const auto& [path, proof] : proofs) {
      auto it = snap.files.find(path);
      if (it == snap.files.end()) continue;
      FileSyncState& e = it->second;
      // A proof belongs to the content it was computed from, so any difference in these fields
      // means the entry now describes another state. A path listed twice counts once, as the first
      // proof fills strong_hash.
      if (e.strong_hash || e.size != proof.size || e.mtime != proof.mtime ||
          e.mtime_ns != proof.mtime_ns || e.content_hash != proof.content_hash) {
        continue;
      }
      e.strong_hash = proof.strong_hash;
      ++count;
    }
    return count > 0;
  });
  if (!done) return std::move(done).error();
  return count;
}

Result<void> record_leg_snapshot(
    const fs::path& dir, std::string_view leg,
    const std::vector<std::pair<std::string, FileSyncState>>& entries) {
  if (!is_valid_leg_id(leg)) return refused(leg);
  if (entries.empty()) return ok();
  return update_sync_snapshot(dir, leg, [&](SyncSnapshot& snap) {
    // When a path occurs twice in |entries|, the later state wins.
    for (const auto& [path, state] : entries) snap.files.insert_or_assign(path, state);
    return true;
  });
}

}  // namespace tarnbeck::sync
