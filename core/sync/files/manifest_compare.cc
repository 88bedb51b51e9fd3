/*
 * Compares file records with each other and with the last snapshot, and finds deletions that need
 * a stronger check. compare_manifests indexes both lists by path, then goes through the snapshot
 * for files now present on one side only. A survivor that still matches its snapshot entry is
 * listed unless its fingerprint already covers the whole content.
 */
#include "core/sync/files/manifest_compare.h"

#include <string_view>
#include <unordered_map>

#include "core/sync/files/folder_scan.h"

namespace tarnbeck::sync {
namespace {

using Index = std::unordered_map<std::string_view, const protocols::FileMetadata*>;

// Keys and pointers refer into the list, which must outlive the index unmodified. For a repeated
// path emplace keeps the first entry.
Index index_of(const std::vector<protocols::FileMetadata>& list) {
  Index out;
  out.reserve(list.size());
  for (const auto& m : list) out.emplace(m.path, &m);
  return out;
}

const protocols::FileMetadata* lookup(const Index& index, std::string_view path) {
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

bool same_file(const protocols::FileMetadata& a, const protocols::FileMetadata& b) {
  // Tested first, since such a change leaves the whole-second times below equal.
  if (a.mtime_changed_within_second || b.mtime_changed_within_second) return false;
  if (a.mtime != b.mtime) return false;
  if (a.content_hash && b.content_hash) return *a.content_hash == *b.content_hash;
  return a.size == b.size;
}

bool entry_unchanged_since_snapshot(const protocols::FileMetadata& entry,
                                    const SyncSnapshot& snapshot) {
  auto it = snapshot.files.find(entry.path);
  if (it == snapshot.files.end()) return false;
  const FileSyncState& s = it->second;
  if (entry.mtime_changed_within_second || entry.mtime != s.mtime) return false;
  if (entry.content_hash && s.content_hash) return *entry.content_hash == *s.content_hash;
  return entry.size == s.size;
}

bool is_newer(const protocols::FileMetadata& a, const protocols::FileMetadata& b) {
  // Nanoseconds count only if both sides have them; otherwise both fall back to whole seconds.
  if (a.mtime_ns && b.mtime_ns) return *a.mtime_ns > *b.mtime_ns;
  return a.mtime > b.mtime;
}

bool times_equal(const protocols::FileMetadata& a, const protocols::FileMetadata& b) {
  if (a.mtime_ns && b.mtime_ns) return *a.mtime_ns == *b.mtime_ns;
  return a.mtime == b.mtime;
}

std::vector<DeleteVerification> compare_manifests(
    const std::vector<protocols::FileMetadata>& first,
    const std::vector<protocols::FileMetadata>& second, const SyncSnapshot& snapshot) {
  std::vector<DeleteVerification> out;
  if (snapshot.files.empty()) return out;
  const Index a = index_of(first);
  const Index b = index_of(second);
  for (const auto& [path, state] : snapshot.files) {
    const protocols::FileMetadata* in_a = lookup(a, path);
    const protocols::FileMetadata* in_b = lookup(b, path);
    // Skips paths present on both sides or gone from both.
    if ((in_a == nullptr) == (in_b == nullptr)) continue;
    const protocols::FileMetadata& survivor = in_a != nullptr ? *in_a : *in_b;
    if (survivor.is_dir || !entry_unchanged_since_snapshot(survivor, snapshot)) continue;
    // Up to 65,536 bytes, matching fingerprints already cover all the content.
    if (survivor.size > kQuickHashWholeLimit || !survivor.content_hash || !state.content_hash) {
      // The last value names the list holding the survivor: 0 for first, 1 for second.
      out.push_back(DeleteVerification{path, state.strong_hash,
                                       static_cast<std::uint8_t>(in_a != nullptr ? 0 : 1)});
    }
  }
  return out;
}

}  // namespace tarnbeck::sync
