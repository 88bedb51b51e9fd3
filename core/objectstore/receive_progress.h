// OVERVIEW: the progress sidecar of an object-store receive and the chunk geometry it rests on.
//
// A relayed file (or a folder bundle) is fetched as numbered chunks of one size; every chunk
// written to disk is recorded in a JSON file beside the download, so a receive that stops
// resumes with the chunks it still lacks. The file form is the receiver's TransferProgressData
// (core/transfer/receiver/io/progress_sidecar.h), shared with the peer-to-peer receiver:
//   {"transfer_id":"t1","file_name":"bundle","file_size":5,"chunk_size":4,"total_chunks":2,
//    "expected_checksum":"","received_chunks":[true,false]}
//
// Chunk geometry: chunk i covers bytes [i x chunk_size, min(file_size, (i + 1) x chunk_size));
// an empty file has exactly one chunk, of length 0.
//
// A record belongs to one receive flow and is changed by that flow's task only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/base/expected.h"
#include "core/base/result.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/progress_sidecar.h"

namespace tarnbeck::objectstore {

inline constexpr std::uint32_t kMaxChunkSize = 134217728;     // 128 MiB
inline constexpr std::uint32_t kMaxTotalChunks = 2000000000;  // chunk count limit

struct R2ChunkProgressData {
  transfer::TransferProgressData data;
  std::filesystem::path sidecar_path;  // not persisted
};

// Checks the geometry a receive was given, in this order:
//   "R2 metadata is incomplete (chunk_size={}, total_chunks={})"       either is 0
//   "R2 chunk_size {} exceeds the maximum 134217728"
//   "R2 total_chunks {} exceeds the maximum 2000000000"
//   "R2 metadata inconsistent: total_chunks={} != ceil(file_size={}/chunk_size={})"
Expected<void, std::string> validate_r2_metadata(std::uint64_t file_size, std::uint32_t chunk_size,
                                                 std::uint32_t total_chunks);

// The plaintext length of chunk |index|; "Chunk {} is outside declared chunk count {}" for an
// index not below |total_chunks|.
Expected<std::uint64_t, std::string> r2_chunk_length(std::uint64_t file_size,
                                                     std::uint32_t chunk_size,
                                                     std::uint32_t total_chunks,
                                                     std::uint32_t index);

// The sidecar at |sidecar_path| when it belongs to this receive, else a fresh record (all
// chunks missing). A stored record is trusted only when its transfer id, chunk size, chunk
// count, file size and file name all equal the caller's and its flag list has one entry per
// chunk; anything else (missing, unreadable, unparsable, foreign) gives a fresh record without
// a log line. A trusted record whose expected checksum differs from |expected_checksum| (none
// counts as "") logs a warning "[R2Receiver] Progress sidecar {} has checksum context mismatch;
// resetting bitmap" and forgets every chunk; otherwise "[R2Receiver] Found progress sidecar {}:
// {}/{} chunks, resuming from {}" is logged. Nothing is written here.
R2ChunkProgressData load_chunk_progress(const std::filesystem::path& sidecar_path,
                                        std::string_view transfer_id, std::string_view file_name,
                                        std::uint64_t file_size, std::uint32_t chunk_size,
                                        std::uint32_t total_chunks,
                                        const std::optional<std::string>& expected_checksum);

// load_chunk_progress, then room on the volume of |dir| for the bytes still to come
// (check_disk_space's text as the error). Reads the disk: run it on the blocking pool.
Expected<R2ChunkProgressData, std::string> load_r2_progress_with_space(
    const std::filesystem::path& sidecar_path, std::string_view transfer_id,
    std::string_view file_name, std::uint64_t file_size, std::uint32_t chunk_size,
    std::uint32_t total_chunks, const std::optional<std::string>& expected_checksum,
    const std::filesystem::path& dir);

// Writes the record atomically (creating missing parent directories). Errors: kIo and the
// other errors of the write.
Result<void> save_chunk_progress(const R2ChunkProgressData& progress);

// save_chunk_progress of a copy of |progress| on |pool|, so the write and its sync never hold the
// event loop; resumes once the file is written. A receive awaits each save before it asks for
// the next, so its saves never overlap and land in order. Errors: those of save_chunk_progress;
// "progress save task failed: {}" when the job threw.
boost::asio::awaitable<Result<void>> save_r2_progress_on(BlockingPool& pool,
                                                         const R2ChunkProgressData& progress);

// Sum of the lengths of the received chunks, at most file_size.
std::uint64_t progress_bytes_received(const R2ChunkProgressData& progress);
std::uint32_t progress_received_count(const R2ChunkProgressData& progress);
// The smallest missing index; total_chunks when every chunk is in.
std::uint32_t progress_first_missing(const R2ChunkProgressData& progress);
// True when |index| is a multiple of 100 or every chunk is in.
bool progress_should_save(const R2ChunkProgressData& progress, std::uint32_t index);
// Marks |index| received; false when it was already marked or is out of range.
bool progress_mark(R2ChunkProgressData& progress, std::uint32_t index);
void reset_chunk_progress(R2ChunkProgressData& progress);

// The parent of |path|, or "." when it has none or an empty one.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);
// The last component of |path| when it is valid UTF-8 and not empty, else |fallback|.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);
// The temporary file and the progress sidecar of a receive in |dir| (transfer::temp_paths_for).
transfer::TempPaths r2_temp_paths(const std::filesystem::path& dir, std::string_view transfer_id,
                                  std::string_view name);
// <staging>/.tarnbeck.progress
std::filesystem::path folder_progress_path(const std::filesystem::path& staging_dir);

}  // namespace tarnbeck::objectstore
