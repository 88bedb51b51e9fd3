// OVERVIEW: reading source files for transfers: status with nanosecond modification times, a
// sequential reader with read-ahead advice, page-aligned buffers, and plain whole-file writes.
//
// Errors carry the operating system's own text as the message (for example "No such file or
// directory") and the errno in |cause|, so callers can put the text into their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct FileStatus {
  std::uint64_t size = 0;
  // Modification time: whole seconds since the Unix epoch (negative before it) and the
  // nanoseconds within that second (0..999,999,999).
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  bool regular = false;
  bool operator==(const FileStatus&) const = default;
};

// Which file a handle reads: its device and inode. Two handles with equal identities read the
// same file, whatever path reached each of them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Status of |path|, following links. Errors: kNotFound, kPermission, kIo.
Result<FileStatus> stat_file(const std::filesystem::path& path);

// One open file read from front to back (with an optional initial seek). Movable; closes on
// destruction. Not thread-safe; one reader per thread.
class FileReader {
 public:
  FileReader() = default;
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Opens |path| for reading (following links) and tells the kernel it will be read
  // sequentially. Errors: kNotFound, kPermission, kIo.
  static Result<FileReader> open(const std::filesystem::path& path);
  // As open, but only while |path| still names the regular file |expected| (checked earlier,
  // for instance beneath a share): a link at the last component is refused (ELOOP), a file that
  // is not regular is refused without blocking on it (kInvalidInput "Not a regular file"), and
  // a file of another identity, reached through a link swapped in higher up or put there in
  // the meantime, is refused with kPermission "Not the file that was checked".
  static Result<FileReader> open_pinned(const std::filesystem::path& path,
                                        const FileIdentity& expected);

  // Reads up to |out|.size() bytes; 0 means end of file. Retries interrupted reads.
  // Errors: kIo.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Positions the next read at |offset| from the start. Errors: kIo, kInvalidInput.
  Result<void> seek(std::uint64_t offset);
  // Status of the open file (not of whatever the path names now). Errors: kIo.
  Result<FileStatus> status() const;
  // Device and inode of the open file. Errors: kIo.
  Result<FileIdentity> identity() const;
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Alignment of buffers for file reads: one memory page.
inline constexpr std::size_t kReadBufferAlignment = 4096;

// Zero-filled memory of |bytes| bytes aligned to kReadBufferAlignment (at least one byte is
// allocated). Aborts when memory is exhausted, like operator new.
struct AlignedFree {
  void operator()(std::uint8_t* p) const;
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedFree>;
AlignedBytes allocate_aligned_zeroed(std::size_t bytes);
// The same without the zero fill: the content is unspecified until written, and pages are
// faulted in only as they are first written.
AlignedBytes allocate_aligned(std::size_t bytes);

// Creates or truncates |path| and writes all of |data| to it, without syncing to stable storage
// (for files that are rewritten often and may be lost in a crash, such as resume sidecars).
// Errors: kNotFound (directory missing), kPermission, kIo.
Result<void> write_file_bytes(const std::filesystem::path& path,
                              std::span<const std::uint8_t> data);

}  // namespace tarnbeck::platform
