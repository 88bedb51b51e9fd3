// OVERVIEW: the folder scan: a walk of a sync root (source_walker.h) turned into the records a
// sync run compares, one FileMetadata per file and directory, each file with a cheap content
// fingerprint.
//
// The fingerprint (quick_content_hash) is BLAKE3 over the size (8 bytes, little-endian) and the
// content: all of it for files of at most 65,536 bytes, else the first and the last 8,192
// bytes. Given the leg's snapshot, a file keeps its recorded fingerprint without being read when
// size and modification time (to the nanosecond, and carrying a fraction of a second) still
// match; a whole-second time is never trusted, since it cannot tell two writes within one
// second apart.
//
// Blocking file-system work: run on the blocking pool. The snapshot map is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_snapshot.h"
#include "platform/file_reader.h"
#include "platform/folder_access.h"

namespace tarnbeck::sync {

// Files up to this size are fingerprinted over their whole content.
inline constexpr std::uint64_t kQuickHashWholeLimit = 65536;
inline constexpr std::size_t kQuickHashSampleBytes = 8192;

struct ScanResult {
  std::vector<protocols::FileMetadata> files;  // walk order, directories included
  std::vector<std::string> errors;             // the walk's error texts, unchanged
};

// Scans |root| as if no snapshot were given. Errors: the walk's ("Failed to read directory ...").
// With |reader| only what that account could read is scanned (walk_source).
Result<ScanResult> scan_folder(const std::filesystem::path& root,
                               std::shared_ptr<const platform::AccountAccess> reader = nullptr);
Result<ScanResult> scan_folder_with_snapshot(
    const std::filesystem::path& root, const std::map<std::string, FileSyncState>& snapshot_files,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);

// The fingerprint of the file at |path| whose size the caller saw as |size|; none when the file
// cannot be opened or read as needed (for example it shrank below 8,192 bytes).
std::optional<std::string> quick_content_hash(const std::filesystem::path& path,
                                              std::uint64_t size);
// The same for a file that must still be the regular file |identity| (a link, a special file or
// another file now at |path| gives none, and nothing blocks on a FIFO).
std::optional<std::string> quick_content_hash(const std::filesystem::path& path, std::uint64_t size,
                                              const platform::FileIdentity& identity);

// Whole-second and nanosecond modification times as the scan records them: |mtime| is 0 and
// |mtime_ns| none before the epoch; |mtime_ns| is also none when it does not fit 64 bits.
struct ScanTimes {
  std::int64_t mtime = 0;
  std::optional<std::int64_t> mtime_ns;
};
ScanTimes scan_times(std::int64_t sec, std::uint32_t nsec);

// Snapshot files with a fingerprint, no proof yet and more than 65,536 bytes (the only ones a
// fingerprint does not cover whole), by size ascending, then by path.
std::vector<std::pair<FileSyncState, std::string>> strong_hash_candidates(
    const std::map<std::string, FileSyncState>& snapshot_files);

}  // namespace tarnbeck::sync
