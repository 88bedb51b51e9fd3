// OVERVIEW: the files of a send and the pieces they are cut into.
//
//   SourceFile   one file: local path, path inside the bundle, size when the list was made, and
//                optionally the identity of the file that was checked (every read then opens
//                that very file or fails: a link or another file put in its place is refused)
//   FileSegment  a piece of one file inside a chunk
//   ChunkPlan    one planned chunk: its segments, length and index
//   ChunkBuffer  the bytes of one chunk: page-aligned, zero-filled, kChunkSpareCapacity bytes
//                of room beyond the chunk size; moved, never copied
//   ChunkFill    how far a chunk handed on before it was read is filled: its reader goes on
//                writing its bytes while later stages wait for the ones they need
//   ReadChunk    what the readers hand to the sender: data, direct-pack manifest, index
//
// A send's byte stream is its files' contents end to end in list order: no headers, padding or
// separators; files of size 0 occupy no bytes. Chunk i covers [i x chunk size,
// min((i + 1) x chunk size, total)); a stream of 0 bytes counts as one chunk of length 0.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "platform/file_reader.h"

namespace tarnbeck::transfer {

struct SourceFile {
  std::filesystem::path source_path;
  std::string bundle_path;
  std::uint64_t size = 0;
  std::optional<platform::FileIdentity> pinned{};
  bool operator==(const SourceFile&) const = default;
};

// Opens |file| for reading: the very file that was checked when it is pinned
// (platform::FileReader::open_pinned: a link at its name is refused, another file in its place
// too) and only while its size is still the listed size, else whatever its path names
// (FileReader::open). Errors: those of the open; kIo "Not the file that was listed: its size
// changed from {listed} to {now} bytes".
Result<platform::FileReader> open_source_file(const SourceFile& file);

struct FileSegment {
  std::filesystem::path source_path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // When the file the piece comes from was pinned: its identity and listed size (else 0).
  std::optional<platform::FileIdentity> pinned{};
  std::uint64_t file_size = 0;
  bool operator==(const FileSegment&) const = default;
};

// Opens the file of |segment| as open_source_file opens its file (without a seek).
Result<platform::FileReader> open_segment_file(const FileSegment& segment);

struct ChunkPlan {
  std::vector<FileSegment> segments;
  std::uint64_t length = 0;
  std::uint32_t index = 0;
  bool operator==(const ChunkPlan&) const = default;
};

// Room every chunk buffer keeps beyond its chunk size, so a sealing step can append its
// authentication data without reallocating.
inline constexpr std::size_t kChunkSpareCapacity = 28;

class ChunkBufferPool;
class ChunkBuffer;

// The reading of a chunk that moved down the pipeline before its bytes were all in: its reader
// keeps the memory's address and fills it in order, later stages wait for the bytes they need.
// The memory stays alive until the reader has ended, whenever the buffer itself is dropped: a
// buffer dropped before that leaves its memory here, and end() hands it back. Thread-safe.
class ChunkFill {
 public:
  // Reader: bytes [0, |filled|) are in.
  void advance(std::size_t filled);
  // Reader: no more bytes come (all are in, or the read failed). Hands back the memory of a
  // buffer dropped meanwhile. Call exactly once.
  void end();
  // Reader: true once the buffer was dropped (nobody waits for the rest).
  bool abandoned() const;

  // Blocks until bytes [0, |n|) are in; false when the read ended short of them.
  bool wait(std::size_t n) const;
  bool has(std::size_t n) const;

 private:
  friend class ChunkBuffer;
  // The buffer is dropped: true when its memory must wait here for end().
  bool keep_until_end(ChunkBuffer& dropped);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  std::unique_ptr<ChunkBuffer> orphan_;
};

class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  // A zero-filled buffer with room for |chunk_size| + kChunkSpareCapacity bytes, length 0.
  explicit ChunkBuffer(std::size_t chunk_size);
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
  // Hands the memory back to its ChunkBufferPool, or else to a small process-wide cache of
  // recently used buffers (bounded in total size), so steady reading reuses mapped pages instead
  // of faulting fresh ones per chunk.
  ~ChunkBuffer();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  // The unused room after the current length (up to the capacity).
  std::span<std::uint8_t> room() { return {bytes_.get() + size_, capacity_ - size_}; }
  // REQUIRES: n <= capacity(). Bytes that come into the length this way are zero unless they
  // were written through room() first (unspecified for a buffer of a ChunkBufferPool).
  void resize(std::size_t n);

  // A buffer still being filled by its reader (see ChunkFill); none for one whose bytes are in.
  void set_fill(std::shared_ptr<ChunkFill> fill) { fill_ = std::move(fill); }
  // Blocks until bytes [0, |n|) are in: at once for a buffer without a fill. False when its
  // reader ended short of them.
  bool wait_filled(std::size_t n) const { return !fill_ || fill_->wait(n); }
  bool has_filled(std::size_t n) const { return !fill_ || fill_->has(n); }

 private:
  friend class ChunkBufferPool;
  // A buffer of |pool| (not zero-filled); it goes back to |pool| when dropped.
  ChunkBuffer(platform::AlignedBytes bytes, std::size_t capacity,
              std::shared_ptr<ChunkBufferPool> pool);
  void release();

  platform::AlignedBytes bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<ChunkBufferPool> pool_;
  std::shared_ptr<ChunkFill> fill_;
};

struct ReadChunk {
  ChunkBuffer data;
  std::optional<std::string> manifest;  // a direct pack's entry list (compact JSON), else none
  std::uint32_t index = 0;
};

// Sum of the listed sizes, saturating at the largest u64.
std::uint64_t total_source_size(const std::vector<SourceFile>& files);

// Lossy UTF-8 text of a path: every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// Strict UTF-8 validation lives in core/base/utf8.h.
using ::tarnbeck::is_valid_utf8;

}  // namespace tarnbeck::transfer
