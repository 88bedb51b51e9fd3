// OVERVIEW: starting the plain (non-packed) read of a send together with its checksum task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/base/async/thread_group.h"
#include "core/transfer/common/chunk_buffer_pool.h"
#include "core/transfer/common/source_file.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/sender_hash_cache.h"

namespace tarnbeck::transfer {

struct SourceReader {
  ThreadGroup threads;                   // the reader threads; first, so that it is dropped last
  ChunkReceiver chunks;                  // dropping it stops the readers
  TaskHandle<ChecksumOutcome> checksum;  // join and pass to hash_task_result
  // The pool the chunks are read into, when one was given.
  std::shared_ptr<ChunkBufferPool> buffers;
};

// Creates the chunk channel (capacity max(channel_depth, 1)) and the checksum channel, starts
// the disk reader with |reader_depth| as its queue depth, and spawns the checksum task on |ex|,
// which persists the checksum into |cache| (on |pool| when given). With a cached checksum the
// reader starts at |resume_chunk| (its first index too) and hands that checksum on instead of
// hashing; without one it reads from chunk 0.
// With |buffers| (of |chunk_size|) every chunk is read into a buffer of that pool, so the read
// waits while all of them are held further down.
// REQUIRES: |pool|, when given, outlives the checksum task.
SourceReader start_source_reader(const boost::asio::any_io_executor& ex,
                                 const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                 std::uint64_t channel_depth, std::uint64_t reader_depth,
                                 std::uint32_t resume_chunk,
                                 std::optional<std::string> cached_checksum, SenderHashCache cache,
                                 BlockingPool* pool = nullptr,
                                 std::shared_ptr<ChunkBufferPool> buffers = nullptr);

}  // namespace tarnbeck::transfer
