// OVERVIEW: recognising the temporary files, progress files and staging directories that the
// transfer receiver leaves beside its data inside the shares, and finding the stale ones in one
// directory.
//
// Only what the receiver itself writes is recognised: a name of one of the shapes it builds,
// and, where such a shape could also be a user's own file (the ".tmp" file and the ".progress"
// sidecar of a chunked receive), a sidecar whose content names that very file. Anything else in
// a share is the user's and is never reported, whatever its name or age.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::sync {

enum class TransientArtifactKind { kTempFile, kProgressFile, kStagingDir };

struct TransientArtifact {
  std::filesystem::path path;
  std::chrono::nanoseconds age{0};  // since the entry's own last write; 0 when in the future
  TransientArtifactKind kind = TransientArtifactKind::kTempFile;
  bool operator==(const TransientArtifact&) const = default;
};

// The marker inside a staging directory: the folder receive's progress record.
inline constexpr std::string_view kStagingMarkerName = ".tarnbeck.progress";

// The kind of a transient artifact's name, the first matching rule deciding (<x> is at least
// one byte, <id> 8 to 64 of [A-Za-z0-9_-]):
//   ".<x>.tarnbeck-unpack-tmp", ".tb-<id>.tmp", ".tarnbeck-shuttle-chunks.<x>.tarnbeck-tmp"
//                                                                            -> kStagingDir
//   "<x>.tarnbeck-bundle-tmp", "<x>.tarnbeck-tmp", ".<x>.tmp"                -> kTempFile
//   ".<x>.progress"                                                          -> kProgressFile
// Anything else: none. The name alone never makes an entry the receiver's: see the listing.
std::optional<TransientArtifactKind> classify_transient_name(std::string_view name);

// The kind of the exact shapes the receiver writes (<id> is 0..64 of [A-Za-z0-9_-], <hexN> N
// lower-case hex digits, <name> at least one byte):
//  directory: ".unpack.<hex8>.tarnbeck-tmp"                 bundle unpack staging
//             ".tarnbeck-direct-pack-<id>" (id not empty)   DirectPack staging
//             ".tarnbeck-shuttle-chunks.<6 of [A-Za-z0-9]>.tarnbeck-tmp"  sync chunk spool
//                                                           -> kStagingDir
//  file:      ".<name>.<hex8>.tarnbeck-tmp"                 one-off whole file    -> kTempFile
//             ".<id>.<name>.progress.tmp-<hex12>"           interrupted sidecar save -> kTempFile
//             ".<id>.<name>.progress"                       progress sidecar      -> kProgressFile
//             ".<id>.<name>.tmp"                            chunked receive file  -> kTempFile
// Anything else, the empty name too: none. The last two shapes are confirmed by the listing.
std::optional<TransientArtifactKind> classify_partial_name(std::string_view name, bool directory);

// True when |name| has the shape ".<id>.<name>.tmp" or ".<id>.<name>.progress": only a sidecar
// that the receiver wrote can confirm such an entry as its own.
bool needs_sidecar_confirmation(std::string_view name);

// True when |sidecar| is a regular file holding a progress record whose transfer id and file
// name give back exactly this sidecar's name in its directory. Reads at most a few MiB.
bool is_own_sidecar(const std::filesystem::path& sidecar);
// The transfer id the sidecar records, when is_own_sidecar(|sidecar|).
std::optional<std::string> own_sidecar_transfer_id(const std::filesystem::path& sidecar);

// The stale transient artifacts among the entries of |dir| (not recursive), sorted by path.
// Only what the receiver itself wrote is listed, never links:
//  - files of the receiver's shapes (classify_partial_name): the chunked receive's two when
//    their sidecar confirms them and they are at least |min_age| old (a sender resuming the
//    transfer continues them); the others at any age (no later receive takes them up);
//  - staging directories of the receiver's shapes, and ".tb-<id>.tmp" folders whose marker is
//    the folder receive's record for that very folder. A directory with a marker (a regular
//    file) is stale when the marker is at least |min_age| old; one of the receiver's shapes
//    without a marker is stale at any age (no later receive or run takes it up, and the
//    daemon's start sweeps before its receiver accepts anything). A marker-less ".tb-<id>.tmp"
//    is not known to be the receiver's and is left alone.
// Anything else in a share is the user's, whatever its name or age. A missing |dir| gives an
// empty list. Errors: kIo when |dir| cannot be listed.
Result<std::vector<TransientArtifact>> list_stale_transient_artifacts(
    const std::filesystem::path& dir, std::chrono::nanoseconds min_age,
    std::filesystem::file_time_type now);

}  // namespace tarnbeck::sync
