// OVERVIEW: reading a send's byte stream from disk on dedicated threads.
//
// start_disk_reader starts, for a plain read, a DiskReader thread (with a ChunkedReader thread
// behind it for two or more files) and a relay thread that hashes the stream with BLAKE3 and
// hands every chunk to the chunk channel; for a direct-pack read, one DirectPackReader thread
// (direct_pack.h). The threads own what they are given, pace themselves on bounded queues (a full
// queue blocks the producer), never touch the sender's coroutines except through the channels,
// and end at the end of the stream, after their one error, or when the chunk receiver is gone.
// They belong to the ThreadGroup that start_disk_reader returns: dropping (or stopping) it
// closes the chunk channel and the buffer pool without waiting for them; each then ends after
// at most the chunk it is reading or hashing.
// A thread that cannot be started fails the read with "[DiskReader] failed to start thread
// '{name}': {reason}" on the checksum channel.
//
// Results: chunks on the chunk channel in index order, then exactly one checksum result (sent
// before the chunk channel ends), or the checksum channel closed without a value when the
// chunk receiver went away. Errors travel as texts on the checksum channel:
//   "[DiskReader] Failed to open {path}: {error}"
//   "[DiskReader] resume offset {offset} exceeds file size {size} for {path}"
//   "[DiskReader] Failed to seek {path} to {offset}: {error}"
//   "[DiskReader] Read error at chunk {index} for {path}: {error}"
//   "[DiskReader] file changed during transfer: {path} (expected {n} bytes from offset {o}, read
//   {r})"
//   "[DiskReader] resume chunk {r} is past the end of the stream ({n} chunks, {total} bytes)"
//   "[ChunkedReader] Failed to open {path}: {error}", "... Failed to seek {path} to {o}: {error}",
//   "[ChunkedReader] Read error on {path}: {error}",
//   "[ChunkedReader] file changed during transfer: {path} (expected {n} bytes, read {pos})"
//   "resume seek requested without a cached full-stream hash"
//   "DirectPack resume seek is not supported; use the full-read path"
// and, for a file whose size or modification time changed while it was read although the byte
// count came out right, "{prefix} file changed during transfer: {path} (modified while it was
// read)". A changed source therefore never yields a checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/thread_group.h"
#include "core/base/result.h"
#include "core/transfer/common/chunk_buffer_pool.h"
#include "core/transfer/common/source_file.h"
#include "core/transfer/sender/read_channels.h"

namespace tarnbeck::transfer {

// Capacity of the queue between ChunkedReader and DiskReader, in chunks.
inline constexpr std::size_t kFileQueueDepth = 8;
// Read buffer of the bundle reader and of PlaintextHasher.
inline constexpr std::size_t kReadBufferSize = 1024 * 1024;

struct DiskReadRequest {
  std::vector<SourceFile> files;
  std::uint32_t first_index = 0;   // index of the first chunk produced
  std::uint32_t resume_chunk = 0;  // 0: from the start
  std::optional<std::string> cached_checksum;
  std::size_t reader_queue_depth = 1;
  std::uint64_t chunk_size = 1;
  bool direct_pack = false;
  // When set (and its chunk size is |chunk_size|), every chunk of a plain read is read into a
  // buffer of this pool, so the read waits while the pool's buffers are all held downstream;
  // the end of a single file is found without one, so the read ends while its last chunk is
  // still held. Stopping the reader's threads closes it. Direct packs ignore it.
  std::shared_ptr<ChunkBufferPool> buffers;
  // A single file's chunks are handed on as soon as their buffer is taken and filled while
  // they move down (ChunkFill): a chunk's first piece can be sent while the rest is read. The
  // DiskReader hashes the stream as it reads. A file that grows is refused when the read of
  // its listed size is done, without the bytes past that size.
  bool stream_chunks = false;
};

// Starts the read described by |request|; returns at once with its threads. Never blocks on the
// disk.
[[nodiscard]] ThreadGroup start_disk_reader(DiskReadRequest request, ChunkSender chunks,
                                            ChecksumSender checksum);

// start_disk_reader from chunk 0 without a cached checksum.
[[nodiscard]] ThreadGroup start_full_read(std::vector<SourceFile> files, std::uint32_t first_index,
                                          std::size_t reader_queue_depth, std::uint64_t chunk_size,
                                          bool direct_pack, ChunkSender chunks,
                                          ChecksumSender checksum);

// Starts PlaintextHasher: hashes the whole stream from byte 0 on its own thread and sends the
// checksum (or "[PlaintextHasher] Failed to open {path}: {error}", "[PlaintextHasher] Read error
// for {path}: {error}", "[PlaintextHasher] file changed during transfer: {path} (expected {n}
// bytes, read {r})", "[PlaintextHasher] failed to start thread ..."). Dropping the returned group
// stops the hash at its next read and closes the channel without a result.
[[nodiscard]] ThreadGroup start_plaintext_hasher(std::vector<SourceFile> files,
                                                 ChecksumSender checksum);

// Maps every chunk of the stream to its file segments, from |first_index| on. A stream of 0 bytes
// gives one plan of length 0 without segments. Errors: kInvalidInput "chunk index overflow".
Result<std::vector<ChunkPlan>> plan_bundle_chunks(const std::vector<SourceFile>& files,
                                                  std::uint32_t chunk_size,
                                                  std::uint32_t first_index);

// Reads chunk |index| of the byte stream of |files| cut in chunks of |chunk_size| again (a data
// channel connection sends a lost stream's chunks once more): each piece from the file that was
// listed (open_segment_file), into |reuse| when it has room for the chunk, else into a new
// buffer. Errors (kIo): "[DiskReader] chunk {index} is past the end of the stream ({n} chunks,
// {total} bytes)", "[DiskReader] Failed to open {path}: {error}", "[DiskReader] Failed to seek
// {path} to {offset}: {error}", "[DiskReader] Read error at chunk {index} for {path}: {error}",
// "[DiskReader] file changed during transfer: {path} (expected {n} bytes from offset {o}, read
// {r})".
Result<ChunkBuffer> read_chunk_again(const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                     std::uint32_t index, ChunkBuffer reuse);

// Reads a whole small file for a single-request send: exactly its listed size, then proves the
// file ends there and was not modified meanwhile. Errors: "Failed to open {path}: {error}",
// "Failed to read: {error}" (also for a file shorter than listed), "file changed during transfer:
// {path} (expected {n} bytes, read more)" and "file changed during transfer: {path} (modified
// while it was read)".
Result<ChunkBuffer> read_small_source(const SourceFile& file);

namespace detail {
// True when the file's size or modification time differs between the two statuses.
bool changed_while_read(const platform::FileStatus& before, const platform::FileStatus& after);
}  // namespace detail

}  // namespace tarnbeck::transfer
