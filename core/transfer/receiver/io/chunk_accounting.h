// OVERVIEW: the receiver clock, in-flight byte accounting of chunks arriving piecemeal, activity
// stamps, the names of temporary files beside a destination, and small shared rules (chunk
// count, the "sync-" id test, the 250 ms progress gate). Nothing here touches the network, and
// only unique_temp_path reads the system's random source; none of it touches a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/transfer/receiver/io/receive_file.h"

namespace tarnbeck::transfer {

// Time since a process-wide instant fixed on the first call (thread-safe), never negative.
// Every seconds-valued stamp of the receiver is whole seconds of it.
std::chrono::nanoseconds monotonic_now();
// Whole seconds of monotonic_now().
std::uint64_t monotonic_now_secs();

// Stores the current receiver-clock second into |state|.last_activity_secs.
void stamp_transfer_activity(ReceiveFile& state);

// Stamps activity, then sets first_data_at to now when it was never set. The data channel calls
// it when it has read a chunk frame's header.
void touch_transfer_activity(ReceiveFile& state);

// Expected length of chunk |index|: min(chunk_size, max(file_size - index * chunk_size, 0)),
// in 64-bit arithmetic (0 beyond the end of the payload).
std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint32_t chunk_size,
                                    std::uint32_t index);

// Running total |bytes_so_far| of chunk |chunk_index|'s payload read so far. Stamps activity
// always; then, for an index inside |received| whose chunk is not recorded, raises the chunk's
// partial_bytes entry to min(bytes_so_far, expected length) (an entry never shrinks).
void note_chunk_bytes(ReceiveFile& state, std::uint32_t chunk_index, std::uint64_t bytes_so_far);

struct TempPaths {
  std::filesystem::path temp;     // <dir>/.<id>.<file name>.tmp
  std::filesystem::path sidecar;  // <dir>/.<id>.<file name>.progress
};

// The temporary file and sidecar of a transfer beside its destination, <id> being
// transfer_file_id(|transfer_id|). |file_name| must already have passed
// check_destination_file_name (receive_checks.h) and is used unchanged.
TempPaths temp_paths_for(const std::filesystem::path& dir, std::string_view transfer_id,
                         std::string_view file_name);

// The first 64 characters (Unicode scalar values; invalid UTF-8 bytes count one each) of
// |identifier| with every character outside A-Z, a-z, 0-9 and "-" replaced by one "_".
std::string sanitize_id64(std::string_view identifier);

// A transfer id as it appears in file names (temporary files, sidecars, staging directories).
// An id of 1 to 64 characters, each an ASCII letter, digit or "-", is used as it is. Any other
// id (the empty one included) becomes its first 31 characters through sanitize_id64, "_", and
// the first 32 hex digits of the BLAKE3 digest of the whole id. Only the second form holds "_",
// so two different ids get one name only when their digests collide: one transfer never meets
// another's partial files. The result is 1 to 64 characters of letters, digits, "-" and "_".
std::string transfer_file_id(std::string_view transfer_id);

// ".tb-<id>.tmp", the staging directory of a folder received through the object store, <id>
// being transfer_file_id(|transfer_id|).
std::string bundle_staging_name(std::string_view transfer_id);

// <dir>/.<name>.<8 random lower-case hex digits>.tarnbeck-tmp, for a one-off file that is
// written whole and then renamed over its target. Only builds the path.
std::filesystem::path unique_temp_path(const std::filesystem::path& dir, std::string_view name);

// True when |identifier| begins with the 5 bytes "sync-".
bool is_sync_transfer_id(std::string_view identifier);

// 0 when |requested_total| is 0; 1 when |file_size| is 0; else ceil(file_size / max(chunk, 1))
// truncated to 32 bits.
std::uint32_t chunk_count_for(std::uint64_t file_size, std::uint32_t requested_total,
                              std::uint32_t chunk_size);

// The 250 ms progress gate. REQUIRES: the caller holds the mutex guarding |last_progress_at|.
// False (nothing changed) when |last_progress_at| is set and less than 250 ms before |now|;
// otherwise stores |now| and returns true.
bool progress_due(std::optional<SteadyTime>& last_progress_at,
                  SteadyTime now = std::chrono::steady_clock::now());

}  // namespace tarnbeck::transfer
