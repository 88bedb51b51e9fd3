// OVERVIEW: the receiver's planning over two manifests: what the published (source) manifest
// adds, changes and drops against the manifest of the destination as it stands (the local
// manifest), which entries are a file on one side and a folder on the other, and the per-chunk
// tables the downloads and the file assembly share.
//
// Pure functions of the values passed in; paths compare as exact byte strings ("a" and "a/" are
// different entries, and so are two Unicode forms or letter cases of one name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/shuttle/cas_manifest.h"

namespace tarnbeck::shuttle {

struct ManifestDiff {
  std::vector<std::string> added;     // source entries the local manifest lacks, source order
  std::vector<std::string> modified;  // entries on both sides that differ, source order
  std::vector<std::string> deleted;   // local entries the source lacks, local order
  std::uint64_t unchanged = 0;
  bool operator==(const ManifestDiff&) const = default;
};

// Two entries are equal when size, mtime_ms, mode, is_dir and the chunk list agree; chunk sizes
// and compression flags are not compared.
ManifestDiff diff_manifests(const CasManifest& source, const CasManifest& local);

// Source paths (trailing '/' removed) that the local manifest holds as the other kind, the
// first |limit| in source order, sorted ascending.
std::vector<std::string> path_type_conflicts(const CasManifest& source, const CasManifest& local,
                                             std::size_t limit);

// Uses of each chunk among the files of |diff|'s added and modified entries (a chunk listed
// twice by one file counts twice).
std::map<std::string, std::uint64_t> chunk_use_counts(const CasManifest& source,
                                                      const ManifestDiff& diff);
// Chunk id to plaintext length, as far as each file's two lists pair up; a later file wins.
std::map<std::string, std::uint64_t> chunk_size_map(const CasManifest& source);
// Chunk ids stored compressed, as far as each file's two lists pair up.
std::set<std::string> compressed_chunk_ids(const CasManifest& source);
// The ids of |ids| used at least twice by |uses|, in list order; ids missing from |uses| go.
std::vector<std::string> repeated_chunk_ids(const std::vector<std::string>& ids,
                                            const std::map<std::string, std::uint64_t>& uses);

// The entry's is_dir when |manifest| holds |path|; otherwise whether |path| ends with '/'.
bool manifest_is_dir(const CasManifest& manifest, std::string_view path);

// A stable order of relative paths by their number of '/', fewest first, so a directory comes
// before everything inside it.
void sort_entries_by_depth(std::vector<std::string>& paths);

}  // namespace tarnbeck::shuttle
