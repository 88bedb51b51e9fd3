// OVERVIEW: the folder-sync manifest records: FileMetadata (one entry of a manifest or scan),
// SnapshotFileState (one file of the requester's last-synced snapshot) and QuarantinedPath (a
// path a plan holds back).
//
// Member names are written exactly as shown, snake_case and camelCase mixed. Written compactly in
// declaration order; absent optional members are left out (never null), and FileMetadata writes
// "mtime_changed_within_second" only when true. Read from an object (unknown members skipped,
// repeated ones refused) or an array that may stop after the last required position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::protocols {

struct FileMetadata {
  // Relative to the share root, "/" between components.
  std::string path;
  std::uint64_t size = 0;
  // Whole seconds since 1970-01-01 UTC (0 before that).
  std::int64_t mtime = 0;
  // Nanoseconds since 1970-01-01 UTC, when known.
  std::optional<std::int64_t> mtime_ns;
  bool mtime_changed_within_second = false;
  bool is_dir = false;
  // The scanner's sampled fingerprint; none for directories.
  std::optional<std::string> content_hash;
  bool operator==(const FileMetadata&) const = default;
};
EP_RECORD(FileMetadata, EP_FIELD(path, "path"), EP_FIELD(size, "size"), EP_FIELD(mtime, "mtime"),
          EP_FIELD(mtime_ns, "mtime_ns").defaulted().skip_if_none(),
          EP_FIELD(mtime_changed_within_second, "mtime_changed_within_second")
              .defaulted()
              .skip_if_false(),
          EP_FIELD(is_dir, "is_dir").defaulted(),
          EP_FIELD(content_hash, "content_hash").defaulted().skip_if_none());

struct SnapshotFileState {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t synced_at = 0;
  std::optional<std::string> content_hash;
  // Lower-case BLAKE3 hex of the whole file, when known.
  std::optional<std::string> strong_hash;
  bool operator==(const SnapshotFileState&) const = default;
};
EP_RECORD(SnapshotFileState, EP_FIELD(path, "path"), EP_FIELD(size, "size"),
          EP_FIELD(mtime, "mtime"), EP_FIELD(synced_at, "syncedAt"),
          EP_FIELD(content_hash, "content_hash").defaulted().skip_if_none(),
          EP_FIELD(strong_hash, "strongHash").defaulted().skip_if_none());

struct QuarantinedPath {
  std::string path;
  std::string code;
  std::string detail;
  bool operator==(const QuarantinedPath&) const = default;
};
EP_RECORD(QuarantinedPath, EP_FIELD(path, "path"), EP_FIELD(code, "code"),
          EP_FIELD(detail, "detail"));

}  // namespace tarnbeck::protocols
