// OVERVIEW: rebuilding a file from its old version and a delta in the rsync delta format, with
// the size and BLAKE3 checks that must pass before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/result.h"
#include "platform/confined_dir.h"

namespace tarnbeck::transfer {

// Largest old file and largest rebuilt file a delta may involve: 256 MiB (equal is allowed).
inline constexpr std::uint64_t kDeltaSideLimit = 268'435'456;

// Applies |delta| (rsync delta format, magic 72 73 02 36) to the file at |old_path|, checks that
// the result is exactly |expected_size| bytes and that its lower-case hex BLAKE3 equals
// |expected_checksum| (exact text), and only then writes it to |output_path| (create or
// replace). Nothing is written when any check fails. Blocking: run it on the blocking pool.
// Errors (message is the whole text; |cause| holds the system error where there is one):
//   "Failed to stat old file: <old>"
//   "delta base <old> is <n> bytes, over the 268435456 byte limit"
//   "delta output would be <n> bytes, over the 268435456 byte limit"
//   "Failed to read old file: <old>"
//   "Failed to apply delta to <old>"  (malformed delta, or output beyond |expected_size|)
//   "delta output size mismatch: expected <n> bytes, got <m>"
//   "Checksum mismatch after delta apply: expected <x>, got <y>"
//   "Failed to write output file: <output>"
// With |dir| the old file and the output are the entries of that folder named by the last
// components of |old_path| and |output_path|: the old file is read only when it is a regular
// file (never through a link) and the output is made exclusively, never through a link.
Result<void> verify_delta_output(const std::filesystem::path& old_path,
                                 std::span<const std::uint8_t> delta,
                                 const std::filesystem::path& output_path,
                                 std::string_view expected_checksum, std::uint64_t expected_size,
                                 const platform::ConfinedDir* dir = nullptr);

}  // namespace tarnbeck::transfer
