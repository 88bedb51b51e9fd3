// OVERVIEW: comparing manifest entries (FileMetadata) with each other and with a leg's base,
// and finding the survivors of a deletion that need a whole-file check before they may go.
//
// No test allows a tolerance: times, sizes and hashes compare exactly.
//  - same_file: neither entry has mtime_changed_within_second, the whole-second times are
//    equal, and the fingerprints are equal when both have one, else the sizes are.
//  - entry_unchanged_since_snapshot: the base holds the path, the entry has no
//    mtime_changed_within_second, the whole-second times are equal (nanoseconds not compared),
//    and the fingerprints are equal when both have one, else the sizes are.
//  - is_newer / times_equal: nanosecond times when both entries carry them, else whole seconds.
// A fingerprint covers the whole content only up to 65,536 bytes; above that a deletion of an
// unchanged survivor needs its proof (strong hash) checked, which compare_manifests lists.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocols/folder_sync_manifest.h"
#include "core/sync/files/sync_snapshot.h"

namespace tarnbeck::sync {

bool same_file(const protocols::FileMetadata& a, const protocols::FileMetadata& b);
bool entry_unchanged_since_snapshot(const protocols::FileMetadata& entry,
                                    const SyncSnapshot& snapshot);
bool is_newer(const protocols::FileMetadata& a, const protocols::FileMetadata& b);
bool times_equal(const protocols::FileMetadata& a, const protocols::FileMetadata& b);

struct DeleteVerification {
  std::string path;
  std::optional<std::string> strong_hash;  // the base's proof for the path, when it has one
  std::uint8_t side = 0;                   // 0: the survivor is on the first side, 1: second
  bool operator==(const DeleteVerification&) const = default;
};

// For every base file that survives on exactly one side, unchanged since the base, and whose
// content the manifests do not prove (more than 65,536 bytes, or a fingerprint missing on
// either part): one DeleteVerification. Directories are never listed. Order: the base's.
std::vector<DeleteVerification> compare_manifests(
    const std::vector<protocols::FileMetadata>& first,
    const std::vector<protocols::FileMetadata>& second, const SyncSnapshot& snapshot);

}  // namespace tarnbeck::sync
