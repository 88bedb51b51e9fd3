// OVERVIEW: the backfill of file proofs: whole-file BLAKE3 checksums ("strong hashes") for the
// files of a leg's base whose fingerprint covers only part of their content (over 65,536
// bytes), smallest first within a byte budget, recorded only for files still exactly as the base
// describes them (checked before and after hashing). Proofs are recorded in batches of 8 under
// the leg's lock, so a commit or a receipt can write between batches; record_sync_proofs never
// replaces an entry that changed meanwhile.
//
// Blocking file work: run it on the blocking pool. Never fails; problems are skipped or logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/sync/files/sync_snapshot.h"

namespace tarnbeck::sync {

inline constexpr std::uint64_t kBackfillBudgetBytes = 4ull << 30;
inline constexpr std::size_t kProofBatch = 8;

struct BackfillSummary {
  std::uint64_t recorded = 0;      // proofs written to the base
  std::uint64_t hashed_bytes = 0;  // sizes of the files hashed and queued as proofs
  std::uint64_t remaining = 0;     // candidates minus recorded
  bool operator==(const BackfillSummary&) const = default;
};

// True when the file at |path| (links followed) is a regular file with |state|'s size, whole
// second time, nanosecond time (when |state| has one) and fingerprint.
bool file_matches_sync_state(const std::filesystem::path& path, const FileSyncState& state);

// Backfills the leg |leg| of the state directory |dir| from the files under |root|. Logs
// "[SyncBackfill] <leg>: recorded <n> proof(s) (<MiB> MiB hashed), <n> candidate(s) remaining"
// when there was any candidate.
BackfillSummary run_sync_backfill(const std::filesystem::path& dir, std::string_view leg,
                                  const std::filesystem::path& root,
                                  std::uint64_t budget = kBackfillBudgetBytes);

}  // namespace tarnbeck::sync
