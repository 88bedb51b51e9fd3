// OVERVIEW: one open file read and written at explicit offsets (pread/pwrite), shared by several
// threads at once, plus setting a file's modification time.
//
// A PositionedFile has no file position of its own, so any number of threads may call
// write_at/read_at on one handle concurrently (each call is one system call at its own offset).
// Errors carry the operating system's own text as the message (for example "No space left on
// device") and the errno in |cause|, so callers can tag and word them themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/confined_dir.h"

namespace tarnbeck::platform {

class PositionedFile {
 public:
  enum class Mode {
    kReadOnly,        // open an existing file for reading
    kReadWrite,       // open an existing file for reading and writing (no truncation)
    kCreateOrOpen,    // read and write; create the file (mode 0644) when it is missing
    kCreateTruncate,  // read and write; create or truncate to 0 bytes
    kCreateNew,       // read and write; create the file (mode 0644), failing when anything is there
  };

  PositionedFile() = default;
  PositionedFile(PositionedFile&& other) noexcept;
  PositionedFile& operator=(PositionedFile&& other) noexcept;
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;
  ~PositionedFile();

  // Opens |path| (close-on-exec). Errors: kNotFound, kPermission, kIo (errno in |cause|).
  static Result<PositionedFile> open(const std::filesystem::path& path, Mode mode);
  // Opens the entry |name| of |dir| (a single name) the same way, never following a link there
  // (ELOOP). Errors as above; kIo (EINVAL) for a name with a separator.
  static Result<PositionedFile> open_in(const ConfinedDir& dir, std::string_view name, Mode mode);
  // Opens a new file without a name on the volume of |dir| for reading and writing (mode 0644),
  // to be named by link_in once it is whole: until then no entry of any folder leads to it, and
  // it vanishes with its last descriptor. Errors: kIo (EOPNOTSUPP, EISDIR or EINVAL where the
  // file system has no such files), as open_in otherwise.
  static Result<PositionedFile> open_unnamed_in(const ConfinedDir& dir);

  bool is_open() const { return fd_ >= 0; }

  // One positioned write of up to |data|.size() bytes at |offset|; returns the count written
  // (which may be short, or 0). Retries on EINTR. Errors: kIo (errno in |cause|).
  Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;
  // One positioned read into |out| at |offset|; returns the count read (0 at end of file).
  // Retries on EINTR. Errors: kIo (errno in |cause|).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Flushes the file's data and metadata to the storage device (fsync). Errors: kIo.
  Result<void> sync() const;
  // Starts writing the dirty pages of [offset, offset + length) to the device without waiting
  // for them, so that a later sync() has less left to do. Where the system cannot, does
  // nothing. Errors: kIo.
  Result<void> start_writeback(std::uint64_t offset, std::uint64_t length) const;
  // Current size of the file. Errors: kIo.
  Result<std::uint64_t> size() const;
  // Which file this is (device and inode), to check that a name still leads to it. Errors: kIo.
  Result<FileIdentity> identity() const;
  // Sets the size, extending with zeros or cutting off. Errors: kIo.
  Result<void> truncate(std::uint64_t size) const;
  // Sets only the last-modification time to |unix_seconds| (whole seconds, negative before
  // 1970); the access time stays. Errors: kIo.
  Result<void> set_modification_time(std::int64_t unix_seconds) const;

  // Gives a file opened by open_unnamed_in the name |name| in |dir| (a single name), failing
  // with EEXIST when anything, a dangling link included, is already there. Errors: kIo; EINVAL
  // for a name with a separator; ENOENT or EPERM where the system lets no unnamed file be named
  // this way.
  Result<void> link_in(const ConfinedDir& dir, std::string_view name) const;

  void close();

 private:
  explicit PositionedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnbeck::platform
