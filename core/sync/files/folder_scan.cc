/*
 * Turns a walk of a sync root into metadata records and fingerprints the files among them. Both
 * public scans end in scan_walked, the plain one with an empty snapshot. A first pass on the
 * calling thread compares each file with its snapshot entry, which either supplies the fingerprint
 * or puts the record's index on a list. A second pass reads the listed files on several threads
 * and stores each result by index, so walk entries and records must stay in the same order.
 */
#include "core/sync/files/folder_scan.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/base/parallel_for.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

// Threads that read the files' fingerprints of one scan (each file is opened, read and hashed
// on its own, so a folder of many small files is bound by the calls, not by one disk stream).
constexpr std::size_t kScanHashThreads = 4;

// Repeats short reads until the span is full; an error or an early end of file gives false.
bool read_exactly(platform::FileReader& reader, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    Result<std::size_t> n = reader.read(out.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

std::optional<std::string> fingerprint(platform::FileReader& reader, std::uint64_t size) {
  Blake3Hasher hasher;
  std::array<std::uint8_t, 8> size_bytes{};
  // Lowest byte first on any machine: 65,537 becomes 1, 0, 1 and five zeros.
  for (std::size_t i = 0; i < 8; ++i) size_bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hasher.update(size_bytes);
  std::array<std::uint8_t, kQuickHashSampleBytes> buffer{};
  // The branch follows the size the caller saw, not the present one, so the layout hashed always
  // matches the size hashed above.
  if (size > kQuickHashWholeLimit) {
    if (!read_exactly(reader, buffer)) return std::nullopt;
    hasher.update(buffer);
    // The size is asked again because the file may have changed since the walk. The check keeps
    // the unsigned subtraction below from wrapping; at 65,537 bytes the tail starts at 57,345.
    Result<platform::FileStatus> now = reader.status();
    if (!now || now->size < kQuickHashSampleBytes) return std::nullopt;
    if (!reader.seek(now->size - kQuickHashSampleBytes)) return std::nullopt;
    if (!read_exactly(reader, buffer)) return std::nullopt;
    hasher.update(buffer);
  } else {
    for (;;) {
      Result<std::size_t> n = reader.read(buffer);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
    }
  }
  return blake3_hex(hasher.finalize());
}

}  // namespace

std::optional<std::string> quick_content_hash(const fs::path& path, std::uint64_t size) {
  Result<platform::FileReader> reader = platform::FileReader::open(path);
  if (!reader) return std::nullopt;
  return fingerprint(*reader, size);
}

std::optional<std::string> quick_content_hash(const fs::path& path, std::uint64_t size,
                                              const platform::FileIdentity& identity) {
  Result<platform::FileReader> reader = platform::FileReader::open_pinned(path, identity);
  if (!reader) return std::nullopt;
  return fingerprint(*reader, size);
}

ScanTimes scan_times(std::int64_t sec, std::uint32_t nsec) {
  ScanTimes t;
  if (sec < 0) return t;
  t.mtime = sec;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing the limit avoids overflowing while testing for overflow: with nsec 0 the last second
  // that fits is 9,223,372,036.
  if (sec <= (kMax - nsec) / 1'000'000'000) t.mtime_ns = sec * 1'000'000'000 + nsec;
  return t;
}

namespace {

Result<ScanResult> scan_walked(const fs::path& root,
                               const std::map<std::string, FileSyncState>& snapshot_files,
                               std::shared_ptr<const platform::AccountAccess> reader);

}  // namespace

Result<ScanResult> scan_folder(const fs::path& root,
                               std::shared_ptr<const platform::AccountAccess> reader) {
  static const std::map<std::string, FileSyncState> kNone;
  return scan_walked(root, kNone, std::move(reader));
}

Result<ScanResult> scan_folder_with_snapshot(
    const fs::path& root, const std::map<std::string, FileSyncState>& snapshot_files,
    std::shared_ptr<const platform::AccountAccess> reader) {
  return scan_walked(root, snapshot_files, std::move(reader));
}

namespace {

Result<ScanResult> scan_walked(const fs::path& root,
                               const std::map<std::string, FileSyncState>& snapshot_files,
                               std::shared_ptr<const platform::AccountAccess> reader) {
  EP_ASSIGN_OR_RETURN(WalkResult walk, walk_source(root, std::move(reader)));
  ScanResult out;
  out.files.reserve(walk.entries.size());
  // The entries whose fingerprint has to be read, by their index in the walk (and in out.files:
  // one record per entry, in the walk's order).
  std::vector<std::size_t> to_read;
  for (const WalkEntry& entry : walk.entries) {
    protocols::FileMetadata meta;
    meta.path = entry.rel_path;
    const ScanTimes times = scan_times(entry.metadata.mtime_sec, entry.metadata.mtime_nsec);
    meta.mtime = times.mtime;
    meta.mtime_ns = times.mtime_ns;
    meta.is_dir = entry.is_dir;
    if (entry.is_dir) {
      // Directories get a record too, without size or fingerprint, so that record i still belongs
      // to walk entry i.
      out.files.push_back(std::move(meta));
      continue;
    }
    meta.size = entry.metadata.size;
    auto it = snapshot_files.find(entry.rel_path);
    const FileSyncState* base = it == snapshot_files.end() ? nullptr : &it->second;
    // An mtime of 0 also stands for times before the epoch, so it cannot show that two times
    // match.
    const bool to_second =
        base != nullptr && meta.mtime != 0 && base->size == meta.size && base->mtime == meta.mtime;
    // Marks a file whose size and whole second match the snapshot while the nanoseconds differ;
    // same_file relies on this flag, as it compares whole seconds.
    meta.mtime_changed_within_second =
        to_second && meta.mtime_ns && base->mtime_ns && *meta.mtime_ns != *base->mtime_ns;
    // A recorded time ending in 250,000,000 ns can be reused, one ending in 000,000,000 is read
    // again.
    const bool reuse = to_second && meta.mtime_ns && base->mtime_ns &&
                       *meta.mtime_ns == *base->mtime_ns && *meta.mtime_ns > 0 &&
                       *meta.mtime_ns % 1'000'000'000 != 0 && base->content_hash.has_value();
    if (reuse) {
      meta.content_hash = base->content_hash;
    } else {
      // The current length is the index this record takes when it is pushed below.
      to_read.push_back(out.files.size());
    }
    out.files.push_back(std::move(meta));
  }
  // The vector no longer grows here and each index in to_read is distinct, so the tasks write to
  // separate records without a lock.
  for_each_index_on_threads(to_read.size(), kScanHashThreads, [&](std::size_t k) {
    const std::size_t i = to_read[k];
    const WalkEntry& entry = walk.entries[i];
    const platform::FileIdentity identity{entry.metadata.device, entry.metadata.inode};
    // A file that cannot be read, or was replaced since the walk, keeps its record with no
    // fingerprint and adds nothing to out.errors.
    out.files[i].content_hash = quick_content_hash(entry.path, out.files[i].size, identity);
  });
  out.errors = std::move(walk.errors);
  EP_LOG_DEBUG(kSyncLogTarget, "[Scan] Scanned {} entries ({} errors) with content hashes",
               out.files.size(), out.errors.size());
  return out;
}

}  // namespace

std::vector<std::pair<FileSyncState, std::string>> strong_hash_candidates(
    const std::map<std::string, FileSyncState>& snapshot_files) {
  std::vector<std::pair<FileSyncState, std::string>> out;
  for (const auto& [path, state] : snapshot_files) {
    if (state.content_hash && !state.strong_hash && state.size > kQuickHashWholeLimit) {
      // Copies state and path, so the result does not depend on the snapshot map staying alive.
      out.emplace_back(state, path);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first.size != b.first.size) return a.first.size < b.first.size;
    return a.second < b.second;
  });
  return out;
}

}  // namespace tarnbeck::sync
