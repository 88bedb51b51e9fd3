/*
 * Tracks which chunks of a relayed download are on disk, so that a stopped receive can continue.
 * The functions after validate_r2_metadata do not repeat its checks; they count on a file size,
 * chunk size and chunk count that agree. Loading builds a fresh record from the caller's values
 * and takes over only the stored flags, and only once the stored context matches. Marking,
 * counting and summing then work on that flag list in memory, and nothing reaches the disk until
 * the record is saved as a whole.
 */
#include "core/objectstore/receive_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/objectstore/log_target.h"
#include "core/transfer/common/disk_space.h"
#include "platform/files.h"

namespace tarnbeck::objectstore {

// The order matters. The zero check has to precede the division by chunk_size, and the upper
// limits bound the flag list that is later allocated with one entry per chunk.
Expected<void, std::string> validate_r2_metadata(std::uint64_t file_size, std::uint32_t chunk_size,
                                                 std::uint32_t total_chunks) {
  if (chunk_size == 0 || total_chunks == 0) {
    return std::unexpected(fmt::format("R2 metadata is incomplete (chunk_size={}, total_chunks={})",
                                       chunk_size, total_chunks));
  }
  if (chunk_size > kMaxChunkSize) {
    return std::unexpected(
        fmt::format("R2 chunk_size {} exceeds the maximum {}", chunk_size, kMaxChunkSize));
  }
  if (total_chunks > kMaxTotalChunks) {
    return std::unexpected(
        fmt::format("R2 total_chunks {} exceeds the maximum {}", total_chunks, kMaxTotalChunks));
  }
  // Rounds up without adding chunk_size - 1, which could overflow for a huge file_size: 10 bytes
  // in chunks of 4 give 2 + 1 = 3, and 8 bytes give 2. The result stays in 64 bits, so 4294967297
  // chunks cannot wrap round and match a declared count of 1.
  const std::uint64_t expected =
      file_size == 0 ? 1 : file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  if (expected != total_chunks) {
    return std::unexpected(
        fmt::format("R2 metadata inconsistent: total_chunks={} != ceil(file_size={}/chunk_size={})",
                    total_chunks, file_size, chunk_size));
  }
  return {};
}

Expected<std::uint64_t, std::string> r2_chunk_length(std::uint64_t file_size,
                                                     std::uint32_t chunk_size,
                                                     std::uint32_t total_chunks,
                                                     std::uint32_t index) {
  if (index >= total_chunks) {
    return std::unexpected(
        fmt::format("Chunk {} is outside declared chunk count {}", index, total_chunks));
  }
  // Widened before the multiplication: index 4 with 1 GiB chunks starts at 4 GiB, which would be 0
  // in 32 bits.
  const std::uint64_t start = std::uint64_t{index} * chunk_size;
  // The last chunk is cut at the end of the file. For 10 bytes in chunks of 4, chunk 2 runs from 8
  // to min(10, 12) = 10 and is 2 bytes long.
  const std::uint64_t end = std::min(file_size, start + chunk_size);
  // Without the comparison, a start past the end of the file would wrap to a huge unsigned length.
  return end > start ? end - start : 0;
}

namespace {

// The record of a receive that has nothing on disk yet. A missing checksum is stored as an empty
// string, which lets it compare equal to a sidecar that was saved without one.
R2ChunkProgressData fresh_record(const std::filesystem::path& sidecar_path,
                                 std::string_view transfer_id, std::string_view file_name,
                                 std::uint64_t file_size, std::uint32_t chunk_size,
                                 std::uint32_t total_chunks,
                                 const std::optional<std::string>& expected_checksum) {
  R2ChunkProgressData out;
  out.sidecar_path = sidecar_path;
  out.data.transfer_id = std::string(transfer_id);
  out.data.file_name = std::string(file_name);
  out.data.file_size = file_size;
  out.data.chunk_size = chunk_size;
  out.data.total_chunks = total_chunks;
  out.data.expected_checksum = expected_checksum.value_or("");
  out.data.received_chunks.assign(total_chunks, false);
  return out;
}

}  // namespace

// Apart from the flags, the result carries the caller's values and not the file's, so the next
// save writes the present context even after a mismatch.
R2ChunkProgressData load_chunk_progress(const std::filesystem::path& sidecar_path,
                                        std::string_view transfer_id, std::string_view file_name,
                                        std::uint64_t file_size, std::uint32_t chunk_size,
                                        std::uint32_t total_chunks,
                                        const std::optional<std::string>& expected_checksum) {
  R2ChunkProgressData out = fresh_record(sidecar_path, transfer_id, file_name, file_size,
                                         chunk_size, total_chunks, expected_checksum);
  std::optional<transfer::TransferProgressData> stored =
      transfer::load_transfer_progress(sidecar_path);
  // Size and name are compared as well as the id and the chunk plan: a sidecar left by an
  // earlier transfer of another file under the same names must not vouch for this one's bytes.
  if (!stored || stored->transfer_id != transfer_id || stored->chunk_size != chunk_size ||
      stored->total_chunks != total_chunks || stored->file_size != file_size ||
      stored->file_name != file_name || stored->received_chunks.size() != total_chunks) {
    return out;
  }
  // Kept apart from the identity test because this case is logged: the sidecar is for the same
  // transfer and file, but its chunks were recorded under another checksum.
  if (stored->expected_checksum != out.data.expected_checksum) {
    EP_LOG_WARN(kLogTarget,
                "[R2Receiver] Progress sidecar {} has checksum context mismatch; resetting bitmap",
                sidecar_path.string());
    return out;
  }
  // Has to come before the log call, which reads both the received count and the first missing
  // index from out.
  out.data.received_chunks = std::move(stored->received_chunks);
  EP_LOG_INFO(kLogTarget, "[R2Receiver] Found progress sidecar {}: {}/{} chunks, resuming from {}",
              sidecar_path.string(), progress_received_count(out), total_chunks,
              progress_first_missing(out));
  return out;
}

Expected<R2ChunkProgressData, std::string> load_r2_progress_with_space(
    const std::filesystem::path& sidecar_path, std::string_view transfer_id,
    std::string_view file_name, std::uint64_t file_size, std::uint32_t chunk_size,
    std::uint32_t total_chunks, const std::optional<std::string>& expected_checksum,
    const std::filesystem::path& dir) {
  R2ChunkProgressData loaded = load_chunk_progress(sidecar_path, transfer_id, file_name, file_size,
                                                   chunk_size, total_chunks, expected_checksum);
  const std::uint64_t have = progress_bytes_received(loaded);
  // The subtraction cannot wrap, because progress_bytes_received caps its sum at the file size.
  // With 10 bytes in chunks of 4 and the first two chunks in, room is asked for 10 - 8 = 2 bytes.
  if (auto space = transfer::check_disk_space(dir, file_size - have, false); !space) {
    return std::unexpected(space.error().message);
  }
  return loaded;
}

Result<void> save_chunk_progress(const R2ChunkProgressData& progress) {
  const std::filesystem::path parent = progress.sidecar_path.parent_path();
  // A bare file name has an empty parent, meaning the working directory, and there is nothing to
  // create. A directory that already exists is not an error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return Error(Errc::kIo, "create " + parent.string() + ": " + ec.message(), ec);
    }
  }
  return platform::write_file_atomically(progress.sidecar_path,
                                         transfer::write_transfer_progress(progress.data), 0644);
}

boost::asio::awaitable<Result<void>> save_r2_progress_on(BlockingPool& pool,
                                                         const R2ChunkProgressData& progress) {
  // The coroutine holds only a reference until its body starts, so the record must still exist
  // when the result is awaited. From here on the job owns a copy, and later changes to the
  // caller's flags do not reach a write in progress.
  auto job = [copy = progress] { return save_chunk_progress(copy); };
  // Two layers of failure: the outer result tells whether the job itself ran through, the inner
  // one whether the save succeeded.
  Result<Result<void>> saved =
      co_await run_blocking_job(pool, std::move(job), "progress save task failed");
  if (!saved) co_return std::move(saved).error();
  co_return std::move(*saved);
}

// Adds real chunk lengths instead of multiplying the count by chunk_size, since the last chunk may
// be short: 10 bytes in chunks of 4 add up to 4 + 4 + 2 = 10, not 12.
std::uint64_t progress_bytes_received(const R2ChunkProgressData& progress) {
  const auto& d = progress.data;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < d.received_chunks.size(); ++i) {
    if (!d.received_chunks[i]) continue;
    auto len =
        r2_chunk_length(d.file_size, d.chunk_size, d.total_chunks, static_cast<std::uint32_t>(i));
    // A flag at or beyond total_chunks has no length and adds nothing.
    if (len) sum += *len;
  }
  return std::min(sum, d.file_size);
}

std::uint32_t progress_received_count(const R2ChunkProgressData& progress) {
  const auto& flags = progress.data.received_chunks;
  const auto n = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true));
  // Clamped before narrowing, so an oversized count cannot wrap to a small one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

std::uint32_t progress_first_missing(const R2ChunkProgressData& progress) {
  const auto& flags = progress.data.received_chunks;
  auto it = std::find(flags.begin(), flags.end(), false);
  if (it == flags.end()) return progress.data.total_chunks;
  return static_cast<std::uint32_t>(it - flags.begin());
}

// The index is the chunk's number, not a tally, so chunks that arrive out of order still trigger a
// save at 0, 100, 200 and so on. The count walks the whole flag list and is skipped when the first
// test already holds.
bool progress_should_save(const R2ChunkProgressData& progress, std::uint32_t index) {
  return index % 100 == 0 || progress_received_count(progress) == progress.data.total_chunks;
}

// True only when a flag really changes, so a repeated chunk can be told from a new one. The range
// test must come first, as it guards the indexing.
bool progress_mark(R2ChunkProgressData& progress, std::uint32_t index) {
  auto& flags = progress.data.received_chunks;
  if (index >= flags.size() || flags[index]) return false;
  flags[index] = true;
  return true;
}

// Clears the flags but keeps the length of the list. The sidecar on disk still shows the old
// chunks until the next save.
void reset_chunk_progress(R2ChunkProgressData& progress) {
  std::fill(progress.data.received_chunks.begin(), progress.data.received_chunks.end(), false);
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A path ending in a separator, such as "/x/", has an empty last component and yields the
// fallback.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

transfer::TempPaths r2_temp_paths(const std::filesystem::path& dir, std::string_view transfer_id,
                                  std::string_view name) {
  return transfer::temp_paths_for(dir, transfer_id, name);
}

// The record lies inside the staging folder, so removing that folder recursively removes the
// record with it.
std::filesystem::path folder_progress_path(const std::filesystem::path& staging_dir) {
  return staging_dir / ".tarnbeck.progress";
}

}  // namespace tarnbeck::objectstore
