// OVERVIEW: content-defined chunking of the shuttle. A file is cut where a rolling gear hash over
// its bytes hits a mask, so an insertion in one place moves only the chunk boundaries around it;
// every chunk is named by the lower-case hex BLAKE3 digest of its plaintext. Files of at most the
// minimum chunk size are one chunk and never enter the rolling hash.
//
// The cut rule uses the masks of a 4 MiB average (normalisation level 1): a strict mask up to
// the average, a loose one beyond it, two bytes per step. Sender and receiver must cut
// identically, so the parameters are fixed (kDefaultChunking) everywhere.
//
// Everything here is blocking file work or hashing: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "platform/file_reader.h"

namespace tarnbeck::shuttle {

struct ChunkingParams {
  std::uint32_t min_size = 1'048'576;
  std::uint32_t avg_size = 4'194'304;
  std::uint32_t max_size = 16'777'216;
};
inline constexpr ChunkingParams kDefaultChunking{};

// What the planner saw of a source file, so that a later read can prove it reads the same file.
struct FileIdentity {
  // Modification time in nanoseconds since the Unix epoch; none before the epoch.
  std::optional<std::int64_t> mtime_ns;
  bool file_id_known = false;  // device and inode below were read
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

// 64 lower-case hex characters of the BLAKE3 digest of |bytes|.
std::string chunk_id_of(std::span<const std::uint8_t> bytes);

// Length of the chunk that starts at |data|[0]: |data| holds the rest of the file, or at least
// one maximum chunk of it. REQUIRES: |data| is not empty; |params| is kDefaultChunking.
std::size_t cut_point(std::span<const std::uint8_t> data, const ChunkingParams& params);

// Streams |file| from its current position through one maximum chunk of buffer and calls
// |emit| with each chunk in order (the span is valid during the call only). An error of |emit|
// ends the stream and is returned. Errors: "FastCDC chunk read failed" over the read error.
Result<void> stream_chunks(platform::FileReader& file, const ChunkingParams& params,
                           const std::function<Result<void>(std::span<const std::uint8_t>)>& emit);

// Reads a file of |size| bytes (at most the minimum chunk size) whole, asking for one byte
// more so that growth shows. Errors: "read known-size single chunk" over the read error,
// "known-size chunk changed while reading: expected <size> bytes, read <n>".
Result<std::vector<std::uint8_t>> read_single_chunk(platform::FileReader& file, std::uint64_t size);

// Appends the id and length of every chunk of |file| (planned size |size| > 0) to |ids| and
// |sizes|. Errors: those of read_single_chunk and stream_chunks.
Result<void> chunk_file(platform::FileReader& file, std::uint64_t size,
                        const ChunkingParams& params, std::vector<std::string>& ids,
                        std::vector<std::uint64_t>& sizes);

// True when the open |file| still has the recorded size and modification time and, when both
// sides know it, the recorded device and inode. Any doubt reads as changed.
bool file_unchanged(const platform::FileReader& file, const FileIdentity& identity);
// Opens |path| anew and checks it as file_unchanged does; false when it cannot be opened.
bool path_unchanged(const std::filesystem::path& path, const FileIdentity& identity);

// Nanoseconds since the epoch; none before it or beyond 64 bits.
std::optional<std::int64_t> mtime_ns_since_epoch(std::int64_t sec, std::uint32_t nsec);

// The identity of an open file as the planner records it.
Result<FileIdentity> identity_of(const platform::FileReader& file);

}  // namespace tarnbeck::shuttle
