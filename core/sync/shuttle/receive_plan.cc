/*
 * Compares two manifests and derives the tables of chunk uses, sizes and compression.
 * diff_manifests comes first, because chunk_use_counts takes its result and repeated_chunk_ids
 * takes those counts in turn. The size and compression tables read the whole source manifest
 * instead, so they also cover unchanged files.
 */
#include "core/sync/shuttle/receive_plan.h"

#include <algorithm>
#include <unordered_map>

namespace tarnbeck::shuttle {
namespace {

// Chunk lists compare in order, and directories go through the same test, so a directory with only
// a new mtime_ms counts as modified.
bool same_entry(const CasFile& a, const CasFile& b) {
  return a.size == b.size && a.mtime_ms == b.mtime_ms && a.mode == b.mode && a.is_dir == b.is_dir &&
         a.chunks == b.chunks;
}

// The result points into |path|, whose string has to outlive it.
std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

ManifestDiff diff_manifests(const CasManifest& source, const CasManifest& local) {
  ManifestDiff diff;
  for (const auto& [path, entry] : source.files) {
    auto it = local.files.find(path);
    if (it == local.files.end()) {
      diff.added.push_back(path);
    } else if (same_entry(entry, it->second)) {
      ++diff.unchanged;
    } else {
      diff.modified.push_back(path);
    }
  }
  for (const auto& [path, entry] : local.files) {
    if (!source.files.contains(path)) diff.deleted.push_back(path);
  }
  return diff;
}

std::vector<std::string> path_type_conflicts(const CasManifest& source, const CasManifest& local,
                                             std::size_t limit) {
  // The keys are views into |local|'s own strings. "a" and "a/" share one key here, and the later
  // entry sets its kind.
  std::unordered_map<std::string_view, bool> local_kind;
  for (const auto& [path, entry] : local.files) local_kind[trim_slashes(path)] = entry.is_dir;
  std::vector<std::string> out;
  for (const auto& [path, entry] : source.files) {
    // The cut comes before the sort, so |limit| picks by source order; a limit of 0 gives an empty
    // list.
    if (out.size() >= limit) break;
    const std::string_view trimmed = trim_slashes(path);
    auto it = local_kind.find(trimmed);
    if (it != local_kind.end() && it->second != entry.is_dir) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::uint64_t> chunk_use_counts(const CasManifest& source,
                                                      const ManifestDiff& diff) {
  std::map<std::string, std::uint64_t> uses;
  for (const auto* list : {&diff.added, &diff.modified}) {
    for (const auto& path : *list) {
      auto it = source.files.find(path);
      // A diff made from another source may name paths this one lacks; they are skipped, as
      // directories are.
      if (it == source.files.end() || it->second.is_dir) continue;
      for (const auto& id : it->second.chunks) ++uses[id];
    }
  }
  return uses;
}

std::map<std::string, std::uint64_t> chunk_size_map(const CasManifest& source) {
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [path, entry] : source.files) {
    // The lists may differ in length; a chunk without a partner gets no size from this file.
    const std::size_t n = std::min(entry.chunks.size(), entry.chunk_sizes.size());
    for (std::size_t i = 0; i < n; ++i) sizes[entry.chunks[i]] = entry.chunk_sizes[i];
  }
  return sizes;
}

std::set<std::string> compressed_chunk_ids(const CasManifest& source) {
  std::set<std::string> ids;
  for (const auto& [path, entry] : source.files) {
    const std::size_t n = std::min(entry.chunks.size(), entry.chunk_zstd.size());
    for (std::size_t i = 0; i < n; ++i) {
      // One flagged use is enough: an unflagged use of the same chunk elsewhere does not take the
      // id out.
      if (entry.chunk_zstd[i]) ids.insert(entry.chunks[i]);
    }
  }
  return ids;
}

std::vector<std::string> repeated_chunk_ids(const std::vector<std::string>& ids,
                                            const std::map<std::string, std::uint64_t>& uses) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto it = uses.find(id);
    // An id that |ids| lists twice is also returned twice.
    if (it != uses.end() && it->second >= 2) out.push_back(id);
  }
  return out;
}

bool manifest_is_dir(const CasManifest& manifest, std::string_view path) {
  auto it = manifest.files.find(std::string(path));
  // A held entry outranks the spelling: "f/" stored as a file is not a directory.
  if (it != manifest.files.end()) return it->second.is_dir;
  return !path.empty() && path.back() == '/';
}

void sort_entries_by_depth(std::vector<std::string>& paths) {
  // Ties keep the input order. "a/" and "a/x" both have one '/', so "a/" stays ahead only if the
  // list had it first.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
}

}  // namespace tarnbeck::shuttle
