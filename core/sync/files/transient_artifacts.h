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

enum class PartialKind { kTempFile, kProgressFile, kTempDir };

struct StalePartial {
  std::filesystem::path path;
  std::chrono::nanoseconds age{0};  // since the entry's own last change; 0 when in the future
  PartialKind kind = PartialKind::kTempFile;
  bool operator==(const StalePartial&) const = default;
};

// The kind a name has by its shape alone (<id> is 0..64 of [A-Za-z0-9_-], <hexN> N lower-case
// hex digits, <name> at least one byte):
//  directory: ".unpack.<hex8>.tarnbeck-tmp"                 bundle unpack staging -> kTempDir
//             ".tarnbeck-direct-pack-<id>" (id not empty)   DirectPack staging    -> kTempDir
//             ".tarnbeck-shuttle-chunks.<6 of [A-Za-z0-9]>.tarnbeck-tmp"  sync chunk spool ->
//             kTempDir
//  file:      ".<name>.<hex8>.tarnbeck-tmp"                 one-off whole file    -> kTempFile
//             ".<id>.<name>.progress.tmp-<hex12>"           interrupted sidecar save -> kTempFile
//             ".<id>.<name>.progress"                       progress sidecar      -> kProgressFile
//             ".<id>.<name>.tmp"                            chunked receive file  -> kTempFile
// Anything else, the empty name too: none. The last two shapes are confirmed by the scan below.
std::optional<PartialKind> classify_partial_name(std::string_view name, bool directory);

// True when |name| has the shape ".<id>.<name>.tmp" or ".<id>.<name>.progress": only a sidecar
// that the receiver wrote can confirm such an entry as its own.
bool needs_sidecar_confirmation(std::string_view name);

// True when |sidecar| is a regular file holding a progress record whose transfer id and file
// name give back exactly this sidecar's name in its directory. Reads at most a few MiB.
bool is_own_sidecar(const std::filesystem::path& sidecar);
// The transfer id the sidecar records, when is_own_sidecar(|sidecar|).
std::optional<std::string> own_sidecar_transfer_id(const std::filesystem::path& sidecar);

// Scans the entries of |dir| (not recursive) and returns the stale partials sorted by path.
// Only the chunked receive (".<id>.<name>.tmp" with its ".progress" sidecar) can be taken up
// again: a sender that resumes the same transfer continues from it. Such files count when they
// are regular files (not links) at least |max_age| old and their sidecar confirms them.
// Everything else counts whatever its age, files and directories alike (never links): each
// belongs to one receive or one run that no later one takes up, and the daemon's start sweeps
// before its receiver accepts anything.
// Errors: kIo / kNotFound when |dir| cannot be listed.
Result<std::vector<StalePartial>> sync_temp_names(const std::filesystem::path& dir,
                                                  std::chrono::nanoseconds max_age,
                                                  std::filesystem::file_time_type now);

}  // namespace tarnbeck::sync
