// OVERVIEW: the list of agent builds the updaters must not install again for a while:
// "rejected.json" in the slot root, one entry per refused program, matched by the SHA-256 of the
// program's bytes. Entries expire by reason (fast crash 7 days, integrity failure 3 days,
// rollback 30 days) and expired ones are dropped whenever the list is read. The older one-label-
// per-line marker "rejected" is migrated into the list while "rejected.json" is missing.
//
//   {"entries": [{"labeled_sha", "sha256"?, "rejected_at", "reason", "expires_at"}]}
//
// Every read-and-rewrite of the file holds the slot root's lock, and every write is whole
// (atomic replace).
//
// Thread-safety: plain blocking file work; no shared state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/updater/slots.h"

namespace tarnbeck::updater {

enum class RejectReason : std::uint8_t { kFastCrash, kIntegrityFail, kRollbackTriggered };

struct RejectedEntry {
  std::string labeled_sha;            // the slot's ".build" when marked; empty when it had none
  std::optional<std::string> sha256;  // none: a label-only (migrated) entry
  WallTime rejected_at;
  RejectReason reason = RejectReason::kFastCrash;
  WallTime expires_at;
  bool operator==(const RejectedEntry&) const = default;
};

std::string_view reject_reason_text(RejectReason reason);      // "fast_crash", ...
std::string_view reject_reason_log_name(RejectReason reason);  // "FastCrash", ...
std::chrono::seconds reject_lifetime(RejectReason reason);

// SHA-256 of |bytes| as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

std::filesystem::path rejected_list_path(const std::filesystem::path& root);

// |t| as people read it in messages: "2026-01-02 03:04:05 UTC", a fraction of a second after the
// seconds when there is one, in 3, 6 or 9 digits ("03:04:05.500 UTC").
std::string rejection_time_text(WallTime t);

// The text form of the list (pretty, two-space indent, no final line end) and its reader.
// Reading errors: a missing required key, an unknown reason, a bad timestamp, a repeated key.
std::string rejected_list_text(const std::vector<RejectedEntry>& entries);
Result<std::vector<RejectedEntry>> parse_rejected_list(std::string_view text);

// The live entries in file order, as of |now|. Never fails: a missing, unreadable or garbled
// file reads as empty. May rewrite the file (legacy migration, dropping expired entries).
std::vector<RejectedEntry> load_rejected_builds(const std::filesystem::path& root, WallTime now);
std::vector<RejectedEntry> load_rejected_builds(const std::filesystem::path& root);
Result<void> save_rejected_builds(const std::filesystem::path& root,
                                  const std::vector<RejectedEntry>& entries);

// Appends an entry for |slot|'s program (its hash when the program exists, its ".build" label).
// Errors: "Failed to read {} for rejection hashing" when the program exists but can't be read.
Result<void> mark_build_rejected(const std::filesystem::path& root, Slot slot, RejectReason reason,
                                 WallTime now);
Result<void> mark_build_rejected(const std::filesystem::path& root, Slot slot, RejectReason reason);

// By content: some entry's sha256 equals that of |program| (label-only entries never match).
bool is_build_rejected(const std::filesystem::path& root, std::string_view program);
// By label: some label-only entry carries exactly |label|.
bool is_legacy_rejected(const std::filesystem::path& root, std::string_view label);

// Drops the entries carrying |hash|; saves only when something was dropped.
Result<void> unreject_sha256(const std::filesystem::path& root, std::string_view hash);
// The same for the program in |slot| (nothing when it has none). Errors: "Failed to read {} for
// rejection cleanup".
Result<void> unreject_slot_build(const std::filesystem::path& root, Slot slot);
// Removes "rejected.json" and the legacy marker. Succeeds when neither exists.
Result<void> clear_rejected_builds(const std::filesystem::path& root);

}  // namespace tarnbeck::updater
