// OVERVIEW: the receiver's applied-manifest cursor. For every (pair, source endpoint) the chunk
// index keeps the version last applied and that manifest's JSON, the deletion base of the next
// receive. A stored state that does not agree with itself is reported, never repaired or
// ignored, so nothing is ever deleted on a wrong base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/chunk_index.h"

namespace tarnbeck::shuttle {

// The deletion base of (|pair|, |peer|): none when nothing was applied (no cursor, or 0).
// Errors: "load applied manifest cursor" and "load applied manifest deletion base" over the
// index's error; "[code:applied_state_missing] Applied cursor v<n> exists for pair <p> peer
// <e>, but its source manifest is missing"; "[code:applied_state_corrupt] Parse applied source
// manifest for pair <p> peer <e>" over the parse error; "[code:applied_state_mismatch] Applied
// source manifest endpoint <x> does not match peer <e> for pair <p>"; "[code:applied_state_
// mismatch] Applied source manifest v<m> does not match cursor v<n> for pair <p> peer <e>".
Result<std::optional<CasManifest>> load_applied_manifest(ChunkIndex& index, std::string_view pair,
                                                         std::string_view peer);

// The JSON to commit as the next deletion base after a receive of |source| (whose received text
// is |source_json|). Without |preserved| directories that is |source_json| byte for byte;
// otherwise every preserved path that |base| holds as a directory is added back with the
// base's entry, so that its deletion is tried again next time. Never fails: every problem logs
// a warning and falls back to |source_json|.
std::string synthesize_applied_manifest(const std::string& source_json, const CasManifest& source,
                                        const CasManifest* base,
                                        const std::vector<std::string>& preserved);

}  // namespace tarnbeck::shuttle
