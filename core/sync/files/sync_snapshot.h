// OVERVIEW: the records of a sync leg's base: SyncSnapshot (what both endpoints held when the
// leg's last run ended) and FileSyncState (one file of it). Stored as one JSON file per leg by
// the snapshot store (snapshot_store.h).
//
// JSON form: snake_case keys in declaration order, two-space indentation. Written: absent
// "mtime_ns", "content_hash", "strong_hash" and "source_root_path" are left out; "dirs" and
// "source_root_is_mount" (null when not determined) are always written. Read: unknown keys are
// ignored, a repeated key or a missing required one makes the file unreadable, optional keys may
// be null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::sync {

struct FileSyncState {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since the Unix epoch
  // Seconds * 1e9 plus the sub-second nanoseconds, when its producer had it.
  std::optional<std::int64_t> mtime_ns;
  std::uint64_t synced_at = 0;  // seconds since the Unix epoch when recorded
  // The scan's sampled fingerprint (quick_content_hash).
  std::optional<std::string> content_hash;
  // The proof: BLAKE3 of the whole content (blake3_file_hex).
  std::optional<std::string> strong_hash;
  bool operator==(const FileSyncState&) const = default;
};

struct SyncSnapshot {
  std::string sync_pair_id;  // the leg identifier
  std::uint64_t last_synced_at = 0;
  std::map<std::string, FileSyncState> files;  // relative sync path -> state
  std::vector<std::string> dirs;
  std::optional<std::string> source_root_path;
  std::optional<bool> source_root_is_mount;
  bool operator==(const SyncSnapshot&) const = default;
};

EP_RECORD(FileSyncState, EP_FIELD(size, "size"), EP_FIELD(mtime, "mtime"),
          EP_FIELD(mtime_ns, "mtime_ns").skip_if_none(), EP_FIELD(synced_at, "synced_at"),
          EP_FIELD(content_hash, "content_hash").skip_if_none(),
          EP_FIELD(strong_hash, "strong_hash").skip_if_none());
EP_RECORD(SyncSnapshot, EP_FIELD(sync_pair_id, "sync_pair_id"),
          EP_FIELD(last_synced_at, "last_synced_at"), EP_FIELD(files, "files"),
          EP_FIELD(dirs, "dirs").defaulted(),
          EP_FIELD(source_root_path, "source_root_path").skip_if_none(),
          EP_FIELD(source_root_is_mount, "source_root_is_mount"));

// A new snapshot for |leg|: nothing synced yet.
SyncSnapshot new_sync_snapshot(std::string leg);

}  // namespace tarnbeck::sync

EP_CODEC_EXTERN(tarnbeck::sync::SyncSnapshot)
