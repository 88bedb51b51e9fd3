/*
 * Turns a list of source files into numbered chunks of their joined contents plus one checksum,
 * and also plans, hashes or re-reads such a stream. In a normal read one thread reads a single
 * file itself, or takes the joined bytes of several files from an inner thread, and puts the
 * chunks into a bounded queue; a relay thread hashes them where needed, passes them to the chunk
 * channel and sends the checksum result. Errors travel as text through the same queues, behind the
 * chunks already put there. Stopping works backwards: closing the chunk channel makes the relay
 * end, which makes the readers' next put fail. Packed reads are handed to the direct pack reader
 * instead.
 */
#include "core/transfer/sender/disk_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "core/base/log.h"
#include "core/transfer/common/blocking_queue.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/direct_pack.h"
#include "platform/file_reader.h"

namespace tarnbeck::transfer {

namespace detail {

// Callers take one status from the open file before the first read and one after the last, so a
// rewrite that keeps the length still shows when it moves the modification time. They treat a
// status that could not be read as a change too.
bool changed_while_read(const platform::FileStatus& before, const platform::FileStatus& after) {
  return before.size != after.size || before.mtime_sec != after.mtime_sec ||
         before.mtime_nsec != after.mtime_nsec;
}

}  // namespace detail

namespace {

using detail::kBulkTarget;

// |index| is the final chunk number, with the first index already added. |hashed| also warns the
// relay that the bytes may still be arriving, so it must not read them itself.
struct IndexedChunk {
  ChunkBuffer data;
  std::uint32_t index = 0;
  bool hashed = false;  // the DiskReader hashes it as it fills it
};
// The stream's checksum, from a DiskReader that hashed what it read.
struct StreamDigest {
  std::string hex;
};
// Reader queue: DiskReader -> relay. File queue: ChunkedReader -> DiskReader.
using ReaderItem = std::variant<IndexedChunk, std::string, StreamDigest>;
using FileItem = std::variant<ChunkBuffer, std::string>;

// Raises a chunk size of 0 to 1. Without this the divisions below would divide by zero and the
// read loops would wait for a chunk that can never take a byte.
std::uint64_t effective_chunk(std::uint64_t chunk_size) {
  return std::max<std::uint64_t>(chunk_size, 1);
}

std::string shown(const std::filesystem::path& p) { return p.string(); }

// An empty stream counts as one chunk. Otherwise the quotient is rounded up: 10 bytes in chunks of
// 4 give 2 + 1 = 3. Testing the remainder avoids the overflow that adding |c| - 1 to a huge total
// could cause.
std::uint64_t chunk_count_for_stream(std::uint64_t total, std::uint64_t chunk_size) {
  if (total == 0) return 1;
  const std::uint64_t c = effective_chunk(chunk_size);
  return total / c + (total % c != 0 ? 1 : 0);
}

// Why a read ended early when its buffer pool was closed under it (never a finished read).
constexpr std::string_view kStoppedForBuffer = "[DiskReader] stopped while waiting for a buffer";

// A buffer for the next chunk: one of |pool|'s (none once the pool is closed), else a fresh one.
std::optional<ChunkBuffer> next_buffer(const std::shared_ptr<ChunkBufferPool>& pool,
                                       std::uint64_t csize) {
  // |csize| plays no part when there is a pool, so the pool's buffers must already have the right
  // size. start_disk_reader ensures that by dropping a pool whose chunk size differs.
  if (pool) return pool->take();
  return ChunkBuffer(static_cast<std::size_t>(csize));
}

// Reads into |chunk| until it holds |chunk_size| bytes or the file ends. Returns bytes added.
Result<std::size_t> fill_chunk(platform::FileReader& file, ChunkBuffer& chunk,
                               std::uint64_t chunk_size) {
  // Loops because one read may return less than was asked for. |chunk_size| is the size to reach,
  // not the amount to add: a chunk that already holds 3 bytes with a target of 8 takes up to 5
  // more. read_chunk_again uses this to append one file's part after another's.
  std::size_t added = 0;
  while (chunk.size() < chunk_size) {
    auto room = chunk.room().first(static_cast<std::size_t>(chunk_size - chunk.size()));
    EP_ASSIGN_OR_RETURN(std::size_t n, file.read(room));
    if (n == 0) break;
    chunk.resize(chunk.size() + n);
    added += n;
  }
  return added;
}

// ---------------------------------------------------------------- ChunkedReader

void chunked_reader_main(std::vector<SourceFile> files, std::uint64_t chunk_size,
                         std::uint64_t resume_offset, std::size_t file_count,
                         std::shared_ptr<ChunkBufferPool> pool, QueueSender<FileItem> out) {
  const std::uint64_t csize = effective_chunk(chunk_size);
  auto fail = [&out](std::string text) { out.put(FileItem(std::move(text))); };
  // Bytes take one of two routes into the chunk. While it has room for at least kReadBufferSize
  // bytes, the file is read straight into it; for smaller gaps the file is read into |rbuf| and
  // copied in portions. The range from |rpos| to |rlen| is what was read but not yet copied, and
  // it must be used up before either route reads again, or bytes would be lost or swapped.
  platform::AlignedBytes rbuf = platform::allocate_aligned_zeroed(kReadBufferSize);
  std::size_t rpos = 0, rlen = 0;
  std::optional<ChunkBuffer> first = next_buffer(pool, csize);
  if (!first) return fail(std::string(kStoppedForBuffer));
  ChunkBuffer chunk = std::move(*first);
  // Counts down the bytes still to be passed over. With sizes 5, 3 and 10 and an offset of 6, the
  // first file is skipped whole, the second is opened at byte 1, and the third is read from its
  // start.
  std::uint64_t skip = resume_offset;
  for (const SourceFile& f : files) {
    // Files wholly before the resume offset, and files of size 0, are passed unopened.
    if (skip >= f.size) {
      skip -= f.size;
      continue;
    }
    const std::uint64_t start = skip;
    skip = 0;
    auto file = open_source_file(f);
    if (!file)
      return fail(fmt::format("[ChunkedReader] Failed to open {}: {}", shown(f.source_path),
                              file.error().message));
    if (start > 0) {
      auto sought = file->seek(start);
      if (!sought) {
        return fail(fmt::format("[ChunkedReader] Failed to seek {} to {}: {}", shown(f.source_path),
                                start, sought.error().message));
      }
    }
    auto before = file->status();
    // Position in the file, with the skipped start included, so that it can be compared with the
    // full listed size at the end. It moves when bytes are read from disk, and so may run ahead of
    // what has been copied into chunks.
    std::uint64_t pos = start;
    for (;;) {
      // At least 1 here, since a chunk is sent on and replaced as soon as it is full.
      const std::size_t space = static_cast<std::size_t>(csize - chunk.size());
      if (rpos == rlen && space >= kReadBufferSize) {
        auto n = file->read(chunk.room().first(space));
        if (!n)
          return fail(fmt::format("[ChunkedReader] Read error on {}: {}", shown(f.source_path),
                                  n.error().message));
        if (*n == 0) break;
        chunk.resize(chunk.size() + *n);
        pos += *n;
      } else {
        if (rpos == rlen) {
          auto n = file->read(std::span<std::uint8_t>(rbuf.get(), kReadBufferSize));
          if (!n)
            return fail(fmt::format("[ChunkedReader] Read error on {}: {}", shown(f.source_path),
                                    n.error().message));
          // The end of the file is only seen once |rbuf| is used up, so no bytes of this file are
          // left in it when the next file begins.
          if (*n == 0) break;
          rpos = 0;
          rlen = *n;
          pos += *n;
        }
        // With 10 bytes waiting and room for 4, 4 are copied, the full chunk goes out, and the
        // other 6 start the next chunk on the following rounds without a disk read.
        const std::size_t took = std::min(space, rlen - rpos);
        std::memcpy(chunk.room().data(), rbuf.get() + rpos, took);
        chunk.resize(chunk.size() + took);
        rpos += took;
      }
      if (chunk.size() == csize) {
        // A failed put means the receiving side is gone, so there is nobody to send an error text
        // to and the read just ends.
        if (!out.put(FileItem(std::move(chunk)))) return;
        std::optional<ChunkBuffer> next = next_buffer(pool, csize);
        if (!next) return fail(std::string(kStoppedForBuffer));
        chunk = std::move(*next);
      }
    }
    // Reading is not cut off at the listed size, so a file that grew and one that shrank both show
    // up here. Chunks with its bytes may already be on their way; the error text behind them turns
    // the checksum result into a failure.
    if (pos != f.size) {
      return fail(fmt::format(
          "[ChunkedReader] file changed during transfer: {} (expected {} bytes, read {})",
          shown(f.source_path), f.size, pos));
    }
    auto after = file->status();
    if (!before || !after || detail::changed_while_read(*before, *after)) {
      return fail(fmt::format(
          "[ChunkedReader] file changed during transfer: {} (modified while it was read)",
          shown(f.source_path)));
    }
  }
  // The remainder of the whole list, not of one file: chunks run across file borders. A stream
  // that ends exactly on a chunk border leaves an empty chunk here, which is not sent.
  if (!chunk.empty()) {
    if (!out.put(FileItem(std::move(chunk)))) return;
  }
  EP_LOG_INFO(kBulkTarget, "[ChunkedReader] Done: {} files read from disk", file_count);
}

// ---------------------------------------------------------------- DiskReader

// What a streamed read of one file came to.
struct StreamedRead {
  std::uint64_t chunks = 0;
  // The bytes read: past |expected| by one when the file grew, short of it when it shrank.
  std::uint64_t bytes = 0;
};

// Reads |expected| bytes of |file| (the file |f|, positioned) as chunks of |csize| numbered from
// |index|, each handed to |out| as soon as it has its buffer and then filled in pieces, the
// stream hashed on the way; then looks one byte past the end and puts the digest. None when the
// read stopped because |out| or a chunk's buffer was dropped. Errors: the DiskReader's texts.
Result<std::optional<StreamedRead>> stream_file_chunks(platform::FileReader& file,
                                                       const SourceFile& f, std::uint64_t expected,
                                                       std::uint64_t csize, std::uint32_t index,
                                                       const std::shared_ptr<ChunkBufferPool>& pool,
                                                       QueueSender<ReaderItem>& out) {
  // The step in which a chunk becomes available downstream. If the reads come back full, a 10 MiB
  // chunk is announced as filled to 4, then 8, then 10 MiB, so later stages can start before the
  // whole chunk is on hand.
  constexpr std::size_t kStreamPiece = 4 * 1024 * 1024;
  ContentHasher hasher;
  std::uint64_t read_total = 0;
  std::uint64_t produced = 0;
  while (read_total < expected) {
    const auto len = static_cast<std::size_t>(std::min(csize, expected - read_total));
    std::optional<ChunkBuffer> buffer = next_buffer(pool, csize);
    if (!buffer) return Error(Errc::kCancelled, std::string(kStoppedForBuffer));
    // The buffer gets its final length before it is handed over, because receivers see it before
    // it has been filled. The last chunk is shorter: 10 expected bytes in chunks of 4 give lengths
    // 4, 4 and 2.
    buffer->resize(len);
    // Taken before the buffer is moved into the queue, as |buffer| can no longer be asked for it
    // afterwards. The filling below relies on the move leaving the bytes at the same address.
    std::uint8_t* bytes = buffer->data();
    auto fill = std::make_shared<ChunkFill>();
    buffer->set_fill(fill);
    // Ends the fill however this chunk's read ends; the stages waiting for it then go on.
    struct FillEnd {
      // Refers to the object that |fill| owns. |fill| is declared earlier and thus destroyed
      // later, so the reference is still valid when the destructor runs.
      ChunkFill& fill;
      ~FillEnd() { fill.end(); }
    } ending{*fill};
    EP_LOG_DEBUG(kBulkTarget, "[DiskReader] chunk {} ({} MB)", index, len / 1048576);
    // An empty optional, unlike an error, tells the caller to stop without a text: the receiver of
    // the queue is gone.
    if (!out.put(ReaderItem(IndexedChunk{std::move(*buffer), index, true}))) return std::nullopt;
    std::size_t got = 0;
    while (got < len) {
      if (fill->abandoned()) {  // dropped downstream: the send is ending
        return Error(
            Errc::kCancelled,
            fmt::format("[DiskReader] stopped: chunk {} was dropped before it was read", index));
      }
      const std::size_t want = std::min(kStreamPiece, len - got);
      auto n = file.read(std::span<std::uint8_t>(bytes + got, want));
      if (!n) {
        return Error(Errc::kIo, fmt::format("[DiskReader] Read error at chunk {} for {}: {}", index,
                                            shown(f.source_path), n.error().message));
      }
      if (*n == 0) break;
      // The connections wait for each piece until it is hashed: hashing is most of the
      // reader's work, so it runs on several threads.
      hasher.update_wide(std::span<const std::uint8_t>(bytes + got, *n));
      got += *n;
      fill->advance(got);
    }
    read_total += got;
    if (got < len) break;  // the file ended early: the caller refuses it
    ++index;
    ++produced;
  }
  // A file that grew: one byte past the listed size is enough to tell.
  std::uint8_t past = 0;
  // Skipped for a file that ended early, whose total is already wrong. With 10 bytes expected, a
  // file that grew ends with a total of 11. A file listed as empty comes here without any chunk
  // and yields the digest of no bytes.
  if (read_total == expected) {
    auto n = file.read(std::span<std::uint8_t>(&past, 1));
    if (!n) {
      return Error(Errc::kIo, fmt::format("[DiskReader] Read error at chunk {} for {}: {}", index,
                                          shown(f.source_path), n.error().message));
    }
    read_total += *n;
  }
  // A digest that does not cover the listed size never counts: the caller's size check fails
  // the send after it.
  if (!out.put(ReaderItem(StreamDigest{hasher.finish()}))) return std::nullopt;
  return std::optional<StreamedRead>(StreamedRead{produced, read_total});
}

void disk_reader_main(std::vector<SourceFile> files, std::uint32_t first_index,
                      std::uint32_t resume_chunk, std::uint64_t chunk_size, bool stream,
                      std::shared_ptr<ChunkBufferPool> pool, QueueSender<ReaderItem> out) {
  auto fail = [&out](std::string text) { out.put(ReaderItem(std::move(text))); };
  const std::uint64_t csize = effective_chunk(chunk_size);
  const std::uint64_t total = total_source_size(files);
  const std::uint64_t chunk_count = chunk_count_for_stream(total, csize);
  // A 32-bit count times a 64-bit size can overflow, so the product is capped at UINT64_MAX. A
  // wrapped value would look like a small, valid offset. The test for 0 comes first because it
  // guards the division.
  const std::uint64_t resume_offset =
      resume_chunk != 0 && csize > UINT64_MAX / resume_chunk ? UINT64_MAX : resume_chunk * csize;
  // For 10 bytes in chunks of 4 there are 3 chunks: resuming at 4 is an error, at 3 (offset 12)
  // means that everything was read before and the function below returns without an error, and at
  // 2 reads on from byte 8.
  if (chunk_count < resume_chunk) {
    return fail(fmt::format(
        "[DiskReader] resume chunk {} is past the end of the stream ({} chunks, {} bytes)",
        resume_chunk, chunk_count, total));
  }
  if (resume_chunk > 0 && resume_offset >= total) {
    EP_LOG_INFO(
        kBulkTarget,
        "[DiskReader] Resume chunk {} is the end of the {}-byte stream; nothing left to read",
        resume_chunk, total);
    return;
  }
  std::uint32_t index = first_index;
  std::uint64_t produced = 0;
  // Handing chunks out while they fill is done for a single file only. With several files the
  // chunks come whole from the ChunkedReader, and the relay hashes them.
  stream = stream && files.size() == 1;
  if (files.size() == 1) {
    const SourceFile& f = files[0];
    auto file = open_source_file(f);
    if (!file)
      return fail(fmt::format("[DiskReader] Failed to open {}: {}", shown(f.source_path),
                              file.error().message));
    if (resume_offset > f.size) {
      return fail(fmt::format("[DiskReader] resume offset {} exceeds file size {} for {}",
                              resume_offset, f.size, shown(f.source_path)));
    }
    if (resume_offset > 0) {
      auto sought = file->seek(resume_offset);
      if (!sought) {
        return fail(fmt::format("[DiskReader] Failed to seek {} to {}: {}", shown(f.source_path),
                                resume_offset, sought.error().message));
      }
    }
    auto before = file->status();
    const std::uint64_t expected = f.size - resume_offset;
    std::uint64_t read_total = 0;
    if (stream) {
      auto read = stream_file_chunks(*file, f, expected, csize, index, pool, out);
      // Only the text goes on. The relay sends it as kIo, whatever code it had here.
      if (!read) return fail(std::move(read).error().message);
      if (!*read) return;  // stopped: the chunk receiver is gone
      produced = (*read)->chunks;
      read_total = (*read)->bytes;
    } else {
      for (;;) {
        std::optional<ChunkBuffer> buffer = next_buffer(pool, csize);
        if (!buffer) return fail(std::string(kStoppedForBuffer));
        ChunkBuffer chunk = std::move(*buffer);
        auto n = fill_chunk(*file, chunk, csize);
        if (!n) {
          return fail(fmt::format("[DiskReader] Read error at chunk {} for {}: {}", index,
                                  shown(f.source_path), n.error().message));
        }
        // Without a pool this is how the loop ends: a fresh buffer into which nothing more could
        // be read. It also ends the read of an empty file, which therefore sends no chunk.
        if (chunk.empty()) break;
        read_total += chunk.size();
        // Worked out before the chunk is moved into the queue, since its size is needed for the
        // end test after that.
        const bool short_chunk = chunk.size() < csize;
        EP_LOG_DEBUG(kBulkTarget, "[DiskReader] chunk {} ({} MB)", index, chunk.size() / 1048576);
        if (!out.put(ReaderItem(IndexedChunk{std::move(chunk), index}))) return;
        ++index;
        ++produced;
        if (pool && (short_chunk || read_total >= expected)) {
          // The end of the file or of its listed size: with a pool, whether more follows is one
          // byte's read, not a wait for a chunk buffer, which may be held until the chunks
          // before it have been sent. (A file that grew is refused all the same.)
          std::array<std::uint8_t, 1> probe{};
          auto more = file->read(probe);
          if (!more) {
            return fail(fmt::format("[DiskReader] Read error at chunk {} for {}: {}", index,
                                    shown(f.source_path), more.error().message));
          }
          read_total += *more;
          break;
        }
      }
    }
    // Both numbers count from |resume_offset|, not from the start of the file. The probe's extra
    // byte, or the surplus read without a pool, makes the total too large for a file that grew.
    if (read_total != expected) {
      return fail(
          fmt::format("[DiskReader] file changed during transfer: {} (expected {} bytes from "
                      "offset {}, read {})",
                      shown(f.source_path), expected, resume_offset, read_total));
    }
    auto after = file->status();
    if (!before || !after || detail::changed_while_read(*before, *after)) {
      return fail(
          fmt::format("[DiskReader] file changed during transfer: {} (modified while it was read)",
                      shown(f.source_path)));
    }
    EP_LOG_INFO(kBulkTarget, "[DiskReader] Done: 1 file, {} chunks (start={})", produced,
                first_index);
    return;
  }
  // The ChunkedReader is joined here, on this plain thread, however this read ends: stopping
  // its group ends the queue, so its next put fails (a wait for a buffer ends when the read's
  // own group is stopped, which closes the pool).
  ThreadGroup chunked_thread;
  auto [file_tx, file_rx] = make_blocking_queue<FileItem>(kFileQueueDepth);
  chunked_thread.on_stop(file_rx.stopper());
  // Declared after the queue, so it is destroyed first and joins the thread while |file_rx| still
  // exists. The stop must come before the join: the ChunkedReader may be blocked putting into a
  // full queue, and a join alone would then wait forever.
  struct JoinOnExit {
    ThreadGroup& group;
    ~JoinOnExit() {
      group.stop();
      group.join();
    }
  } join_on_exit{chunked_thread};
  // Taken before |files| is moved into the thread's function, since the final log line still needs
  // it.
  const std::size_t count = files.size();
  auto chunked = [files = std::move(files), csize, resume_offset, count, pool,
                  tx = std::move(file_tx)](std::stop_token) mutable {
    chunked_reader_main(std::move(files), csize, resume_offset, count, std::move(pool),
                        std::move(tx));
  };
  auto started = chunked_thread.start("chunked reader", std::move(chunked));
  if (!started) return fail(fmt::format("[DiskReader] {}", started.error().message));
  // Chunks get their numbers here, as the ChunkedReader passes only their order. An error text
  // ends the read at once; otherwise the loop runs until the ChunkedReader has given up its end of
  // the queue.
  while (auto item = file_rx.take()) {
    if (auto* text = std::get_if<std::string>(&*item)) return fail(std::move(*text));
    ChunkBuffer& chunk = std::get<ChunkBuffer>(*item);
    EP_LOG_DEBUG(kBulkTarget, "[DiskReader] chunk {} ({} MB)", index, chunk.size() / 1048576);
    if (!out.put(ReaderItem(IndexedChunk{std::move(chunk), index}))) return;
    ++index;
    ++produced;
  }
  EP_LOG_INFO(kBulkTarget, "[DiskReader] Done: {} files, {} chunks (start={})", count, produced,
              first_index);
}

// ---------------------------------------------------------------- relay

void checksum_relay(QueueReceiver<ReaderItem> in, ChunkSender chunks, ChecksumSender checksum,
                    std::optional<std::string> cached) {
  ContentHasher hasher;
  std::optional<std::string> streamed;  // the digest of a DiskReader that hashed as it read
  // Remembers that some chunks were left to the reader to hash. If the queue then ends without a
  // digest, the relay can report an error instead of sending the hash of the nothing it hashed
  // itself.
  bool reader_hashes = false;
  while (auto item = in.take()) {
    if (auto* text = std::get_if<std::string>(&*item)) {
      // The result is sent before the chunk channel is closed, here and at the normal end, so a
      // receiver that sees the chunks end finds the result already there.
      checksum.send(Error(Errc::kIo, std::move(*text)));
      chunks.close();
      return;
    }
    if (auto* digest = std::get_if<StreamDigest>(&*item)) {
      streamed = std::move(digest->hex);
      continue;
    }
    IndexedChunk& c = std::get<IndexedChunk>(*item);
    reader_hashes = reader_hashes || c.hashed;
    // Has to happen before the next line moves the buffer away. A chunk marked |hashed| may still
    // be filling at this point, so its bytes are left alone.
    if (!cached && !c.hashed) hasher.update_wide(c.data.bytes());
    ReadChunk rc{std::move(c.data), std::nullopt, c.index};
    if (!chunks.send_blocking(std::move(rc))) {
      checksum.close();  // the sender stopped listening: no result
      return;
    }
  }
  // A given checksum wins over whatever was computed. This matters after a resume, where the bytes
  // read are only the tail of the stream, and so is any digest made from them.
  if (cached) {
    checksum.send(std::move(*cached));
  } else if (reader_hashes && !streamed) {
    checksum.send(Error(Errc::kIo, "[DiskReader] ended without the stream's checksum"));
  } else {
    checksum.send(streamed ? std::move(*streamed) : hasher.finish());
  }
  chunks.close();
}

}  // namespace

ThreadGroup start_disk_reader(DiskReadRequest request, ChunkSender chunks,
                              ChecksumSender checksum) {
  // The checks from here to the empty list answer through the channels, result first and then the
  // end of the chunks, and return a group without threads. The caller can thus treat a refusal
  // like any read that ended.
  if (request.direct_pack) {
    if (request.resume_chunk != 0) {
      checksum.send(Error(Errc::kInvalidInput,
                          "DirectPack resume seek is not supported; use the full-read path"));
      chunks.close();
      return ThreadGroup();
    }
    return start_direct_pack_reader(std::move(request.files), request.first_index,
                                    request.chunk_size, std::move(chunks), std::move(checksum),
                                    std::move(request.buffers));
  }
  // The checksum covers the whole stream, but a resumed read sees only the part after the offset
  // and cannot compute it.
  if (request.resume_chunk > 0 && !request.cached_checksum) {
    checksum.send(
        Error(Errc::kInvalidInput, "resume seek requested without a cached full-stream hash"));
    chunks.close();
    return ThreadGroup();
  }
  if (request.files.empty()) {
    checksum.send(empty_content_checksum());
    chunks.close();
    return ThreadGroup();
  }
  ThreadGroup threads;
  // Closing the chunk channel ends the relay's wait; the relay's end of the reader queue goes
  // with it, which ends the DiskReader's (and so the ChunkedReader's). Closing the pool ends a
  // wait for a buffer.
  threads.on_stop(chunks.stopper());
  std::shared_ptr<ChunkBufferPool> pool = std::move(request.buffers);
  // A pool made for another chunk size is not used, because next_buffer takes its buffers as they
  // are. The read then allocates a new buffer for each chunk.
  if (pool && pool->chunk_size() != effective_chunk(request.chunk_size)) pool.reset();
  if (pool) threads.on_stop([pool] { pool->close(); });
  auto [tx, rx] =
      make_blocking_queue<ReaderItem>(std::max<std::size_t>(request.reader_queue_depth, 1));
  // |tx| ends up as a parameter of disk_reader_main, so it is destroyed on every return from
  // there. That is what lets the relay's loop finish; a copy kept elsewhere would leave it
  // waiting.
  auto reader = [files = std::move(request.files), first = request.first_index,
                 resume = request.resume_chunk, csize = request.chunk_size,
                 stream = request.stream_chunks, pool = std::move(pool),
                 tx = std::move(tx)](std::stop_token) mutable {
    disk_reader_main(std::move(files), first, resume, csize, stream, std::move(pool),
                     std::move(tx));
  };
  if (auto started = threads.start("disk reader", std::move(reader)); !started) {
    checksum.send(Error(Errc::kInternal, fmt::format("[DiskReader] {}", started.error().message)));
    chunks.close();
    return threads;
  }
  // Shared so that the error can still be sent here when the relay's thread does not start.
  auto sum = std::make_shared<ChecksumSender>(std::move(checksum));
  auto relay = [rx = std::move(rx), chunks = std::move(chunks), sum,
                cached = std::move(request.cached_checksum)](std::stop_token) mutable {
    checksum_relay(std::move(rx), std::move(chunks), std::move(*sum), std::move(cached));
  };
  if (auto started = threads.start("checksum relay", std::move(relay)); !started) {
    sum->send(Error(Errc::kInternal, fmt::format("[DiskReader] {}", started.error().message)));
  }
  return threads;
}

ThreadGroup start_full_read(std::vector<SourceFile> files, std::uint32_t first_index,
                            std::size_t reader_queue_depth, std::uint64_t chunk_size,
                            bool direct_pack, ChunkSender chunks, ChecksumSender checksum) {
  // Filled by position, so it depends on the field order of DiskReadRequest: the 0 is the resume
  // chunk, std::nullopt the cached checksum and nullptr the buffer pool. This is a read from the
  // beginning, with the checksum computed on the way.
  DiskReadRequest request{std::move(files),   first_index, 0,           std::nullopt,
                          reader_queue_depth, chunk_size,  direct_pack, nullptr};
  return start_disk_reader(std::move(request), std::move(chunks), std::move(checksum));
}

// ---------------------------------------------------------------- PlaintextHasher

namespace {
// Error{kCancelled} when |stop| is requested before the end.
Result<std::string> plaintext_hash(const std::vector<SourceFile>& files,
                                   const std::stop_token& stop) {
  // One hasher runs over all the files with no names or separators between them, so the result
  // matches the checksum of the same files read as chunks, whatever the chunk size.
  ContentHasher hasher;
  platform::AlignedBytes buf = platform::allocate_aligned_zeroed(kReadBufferSize);
  for (const SourceFile& f : files) {
    auto file = open_source_file(f);
    if (!file) {
      return Error(Errc::kIo, fmt::format("[PlaintextHasher] Failed to open {}: {}",
                                          shown(f.source_path), file.error().message));
    }
    auto before = file->status();
    std::uint64_t read_total = 0;
    for (;;) {
      // Asked before each read, so a stop takes effect after at most one buffer's read and
      // hashing, even inside a large file.
      if (stop.stop_requested()) return Error(Errc::kCancelled, "[PlaintextHasher] stopped");
      auto n = file->read(std::span<std::uint8_t>(buf.get(), kReadBufferSize));
      if (!n) {
        return Error(Errc::kIo, fmt::format("[PlaintextHasher] Read error for {}: {}",
                                            shown(f.source_path), n.error().message));
      }
      if (*n == 0) break;
      hasher.update_by_size(std::span<const std::uint8_t>(buf.get(), *n));
      read_total += *n;
    }
    // The loop reads to the real end of the file, so this catches both a longer and a shorter file
    // than listed. The status comparison after it covers changes that kept the length.
    if (read_total != f.size) {
      return Error(
          Errc::kCorrupt,
          fmt::format(
              "[PlaintextHasher] file changed during transfer: {} (expected {} bytes, read {})",
              shown(f.source_path), f.size, read_total));
    }
    auto after = file->status();
    if (!before || !after || detail::changed_while_read(*before, *after)) {
      return Error(Errc::kCorrupt,
                   fmt::format("[PlaintextHasher] file changed during transfer: {} (modified while "
                               "it was read)",
                               shown(f.source_path)));
    }
  }
  return hasher.finish();
}
}  // namespace

ThreadGroup start_plaintext_hasher(std::vector<SourceFile> files, ChecksumSender checksum) {
  ThreadGroup threads;
  auto sum = std::make_shared<ChecksumSender>(std::move(checksum));
  auto job = [files = std::move(files), sum](std::stop_token stop) mutable {
    Result<std::string> result = plaintext_hash(files, stop);
    // Stopped: the owner is gone, so the channel closes without a result.
    if (!result && result.error().code == Errc::kCancelled) return sum->close();
    sum->send(std::move(result));
  };
  if (auto started = threads.start("plaintext hasher", std::move(job)); !started) {
    sum->send(Error(Errc::kInternal, fmt::format("[PlaintextHasher] {}", started.error().message)));
  }
  return threads;
}

// ---------------------------------------------------------------- planning

Result<std::vector<ChunkPlan>> plan_bundle_chunks(const std::vector<SourceFile>& files,
                                                  std::uint32_t chunk_size,
                                                  std::uint32_t first_index) {
  const std::uint64_t csize = std::max<std::uint32_t>(chunk_size, 1);
  // |offsets[k]| is where file k starts in the stream, and the last element is the total: sizes 3,
  // 0 and 5 give 0, 3, 3, 8. The sums stop at UINT64_MAX because a wrapped sum would break the
  // ascending order that the binary search below needs.
  std::vector<std::uint64_t> offsets(files.size() + 1, 0);
  for (std::size_t k = 0; k < files.size(); ++k) {
    offsets[k + 1] =
        files[k].size > UINT64_MAX - offsets[k] ? UINT64_MAX : offsets[k] + files[k].size;
  }
  const std::uint64_t total = offsets.back();
  std::vector<ChunkPlan> plans;
  // A stream without bytes still gets one plan, with no segments and length 0, matching the one
  // chunk that chunk_count_for_stream reports.
  if (total == 0) {
    plans.push_back(ChunkPlan{{}, 0, first_index});
    return plans;
  }
  std::uint64_t start = 0;
  std::uint32_t index = first_index;
  for (;;) {
    // Compares the remainder with the chunk size instead of adding first, so |start| + |csize| is
    // computed only when it cannot pass |total|.
    const std::uint64_t end = total - start < csize ? total : start + csize;
    ChunkPlan plan{{}, end - start, index};
    // Cuts the range from |start| to |end| at file borders. For sizes 3, 0 and 5 and chunks of 4,
    // the first plan takes 3 bytes of file 0 and 1 byte of file 2; the second takes 4 bytes of
    // file 2 from offset 1. At |p| = 3 the search lands on the second of the equal offsets, which
    // passes over the empty file.
    std::uint64_t p = start;
    while (p < end) {
      // The last file k with offsets[k] <= p; files of size 0 are never chosen.
      auto it = std::upper_bound(offsets.begin(), offsets.end(), p);
      std::size_t k = static_cast<std::size_t>(it - offsets.begin()) - 1;
      const std::uint64_t seg_end = std::min(offsets[k + 1], end);
      plan.segments.push_back(FileSegment{files[k].source_path, p - offsets[k], seg_end - p,
                                          files[k].pinned, files[k].pinned ? files[k].size : 0});
      p = seg_end;
    }
    plans.push_back(std::move(plan));
    // Tested before the increment, which would wrap to 0 and repeat chunk numbers. It also applies
    // to the final chunk, so the highest index in a plan with data is 4,294,967,294.
    if (index == std::numeric_limits<std::uint32_t>::max()) {
      return Error(Errc::kInvalidInput, "chunk index overflow");
    }
    ++index;
    if (end >= total) break;
    start = end;
  }
  return plans;
}

// ---------------------------------------------------------------- one chunk again

Result<ChunkBuffer> read_chunk_again(const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                     std::uint32_t index, ChunkBuffer reuse) {
  const std::uint64_t csize = effective_chunk(chunk_size);
  const std::uint64_t total = total_source_size(files);
  const std::uint64_t chunks = chunk_count_for_stream(total, csize);
  // |index| counts from the start of the list; no first index is taken off. For an empty stream
  // index 0 passes, and the result is an empty chunk.
  if (index >= chunks) {
    return Error(Errc::kIo,
                 fmt::format("[DiskReader] chunk {} is past the end of the stream ({} chunks, {} "
                             "bytes)",
                             index, chunks, total));
  }
  // Cannot overflow: an index below the chunk count gives a start below |total|, or 0 for an empty
  // stream.
  const std::uint64_t start = std::uint64_t{index} * csize;
  const std::uint64_t length = std::min(csize, total - start);
  ChunkBuffer chunk = reuse.capacity() >= length + kChunkSpareCapacity
                          ? std::move(reuse)
                          : ChunkBuffer(static_cast<std::size_t>(length));
  // A reused buffer may still carry the fill state and bytes of an earlier chunk. Both must go
  // first, since fill_chunk appends after whatever the buffer holds.
  chunk.set_fill(nullptr);
  chunk.resize(0);
  std::uint64_t file_start = 0;  // offset of |f| in the stream
  for (const SourceFile& f : files) {
    const std::uint64_t file_end = file_start + f.size;
    // The part of the chunk that lies in this file, in stream offsets. With sizes 3 and 5 and
    // chunk 0 of 4 bytes, the ranges are 0 to 3 and 3 to 4. Files outside the chunk, and empty
    // ones, give |from| >= |to| and are not opened.
    const std::uint64_t from = std::max(start, file_start);
    const std::uint64_t to = std::min(start + length, file_end);
    if (from < to) {
      const FileSegment segment{f.source_path, from - file_start, to - from, f.pinned,
                                f.pinned ? f.size : 0};
      auto file = open_segment_file(segment);
      if (!file) {
        return Error(Errc::kIo, fmt::format("[DiskReader] Failed to open {}: {}",
                                            shown(f.source_path), file.error().message));
      }
      if (segment.offset > 0) {
        auto sought = file->seek(segment.offset);
        if (!sought) {
          return Error(Errc::kIo,
                       fmt::format("[DiskReader] Failed to seek {} to {}: {}", shown(f.source_path),
                                   segment.offset, sought.error().message));
        }
      }
      const std::size_t before = chunk.size();
      // The target includes what earlier files put in, so this file adds at most |segment.length|
      // bytes.
      auto n = fill_chunk(*file, chunk, before + segment.length);
      if (!n) {
        return Error(Errc::kIo, fmt::format("[DiskReader] Read error at chunk {} for {}: {}", index,
                                            shown(f.source_path), n.error().message));
      }
      // The fill stops at the segment's end, so a different count means that the file ended before
      // it.
      if (*n != segment.length) {
        return Error(Errc::kIo,
                     fmt::format("[DiskReader] file changed during transfer: {} "
                                 "(expected {} bytes from offset {}, read {})",
                                 shown(f.source_path), segment.length, segment.offset, *n));
      }
    }
    if (file_end >= start + length) break;
    file_start = file_end;
  }
  return chunk;
}

// ---------------------------------------------------------------- small single-file read

Result<ChunkBuffer> read_small_source(const SourceFile& f) {
  auto file = open_source_file(f);
  if (!file) {
    return Error(file.error().code,
                 fmt::format("Failed to open {}: {}", shown(f.source_path), file.error().message));
  }
  // The first status precedes any read and the second follows the last one, the probe included, so
  // a change between the two can be seen.
  auto before = file->status();
  ChunkBuffer buf(static_cast<std::size_t>(f.size));
  auto n = fill_chunk(*file, buf, f.size);
  if (!n) return Error(Errc::kIo, fmt::format("Failed to read: {}", n.error().message));
  if (buf.size() != f.size) return Error(Errc::kIo, "Failed to read: failed to fill whole buffer");
  std::uint8_t extra[1];
  // The fill stops at the listed size, so a file that grew looks complete until one more byte is
  // asked for.
  auto more = file->read(extra);
  if (!more) return Error(Errc::kIo, fmt::format("Failed to read: {}", more.error().message));
  if (*more != 0) {
    return Error(Errc::kCorrupt,
                 fmt::format("file changed during transfer: {} (expected {} bytes, read more)",
                             shown(f.source_path), f.size));
  }
  auto after = file->status();
  if (!before || !after || detail::changed_while_read(*before, *after)) {
    return Error(Errc::kCorrupt,
                 fmt::format("file changed during transfer: {} (modified while it was read)",
                             shown(f.source_path)));
  }
  return buf;
}

}  // namespace tarnbeck::transfer
