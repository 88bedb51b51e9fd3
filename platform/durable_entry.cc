/*
 * Makes single file changes that are on disk once they report success, and inspects or reads
 * entries without following a final link. The three writers share one shape: open, change, fsync,
 * close, with the failing step named by a DurableStage and the file left in place after a failure.
 * They flush the file alone; rename_durably is what flushes directories, so a new name is certain
 * to last only after that step. No state is kept between calls.
 */
#include "platform/durable_entry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnbeck::platform {
namespace fs = std::filesystem;

namespace {

// Returns 0 or an errno. An empty |dir| means the current directory, because parent_path() of a
// bare name such as "a" is empty and opening "" would fail.
int fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

}  // namespace

std::optional<DurableWriteError> write_new_file_synced(const fs::path& path,
                                                       std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return DurableWriteError{DurableStage::kCreate, io_error("create " + path.string(), errno)};
  std::size_t done = 0;
  // write() may take fewer bytes than asked: with 10 bytes and a first result of 4, the next call
  // starts at byte 4 and asks for 6. Empty |data| skips the loop, and the file is still synced.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so EIO is reported in its place.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return DurableWriteError{DurableStage::kWrite, io_error("write " + path.string(), err)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return DurableWriteError{DurableStage::kSync, io_error("fsync " + path.string(), err)};
  }
  if (::close(fd) != 0)
    return DurableWriteError{DurableStage::kSync, io_error("close " + path.string(), errno)};
  return std::nullopt;
}

std::optional<DurableWriteError> append_synced(const fs::path& path,
                                               std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return DurableWriteError{DurableStage::kCreate, io_error("open " + path.string(), errno)};
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes appended before a failure stay in the file. A caller that needs the old end back must
    // have noted the length, and can cut to it with truncate_synced.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return DurableWriteError{DurableStage::kWrite, io_error("append " + path.string(), err)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return DurableWriteError{DurableStage::kSync, io_error("fsync " + path.string(), err)};
  }
  if (::close(fd) != 0)
    return DurableWriteError{DurableStage::kSync, io_error("close " + path.string(), errno)};
  return std::nullopt;
}

std::optional<DurableWriteError> truncate_synced(const fs::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return DurableWriteError{DurableStage::kCreate, io_error("open " + path.string(), errno)};
  // ftruncate also lengthens: a |length| past the current end adds zero bytes.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int err = errno;
    ::close(fd);
    return DurableWriteError{DurableStage::kWrite, io_error("truncate " + path.string(), err)};
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return DurableWriteError{DurableStage::kSync, io_error("fsync " + path.string(), err)};
  }
  if (::close(fd) != 0)
    return DurableWriteError{DurableStage::kSync, io_error("close " + path.string(), errno)};
  return std::nullopt;
}

Result<void> rename_durably(const fs::path& from, const fs::path& to, bool replace) {
  // RENAME_NOREPLACE has the kernel check for |to| and rename in one step, so nothing can be put
  // there in between.
  const int rc = replace
                     ? ::rename(from.c_str(), to.c_str())
                     : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return io_error("rename " + from.string() + " to " + to.string(), errno);
  // From here on the rename has happened: an error means only that its durability is unknown, and
  // |from| is already gone.
  if (const int err = fsync_dir(to.parent_path()); err != 0) {
    return io_error("fsync directory " + to.parent_path().string(), err);
  }
  // A move between directories changes both. The paths are compared as text, so two spellings of
  // one directory merely cost a second sync.
  if (from.parent_path() != to.parent_path()) {
    if (const int err = fsync_dir(from.parent_path()); err != 0) {
      return io_error("fsync directory " + from.parent_path().string(), err);
    }
  }
  return ok();
}

Result<EntryKind> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryKind::kMissing;
    return io_error("inspect " + path.string(), errno);
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

BoundedRead read_bounded(const fs::path& path, std::uint64_t limit) {
  BoundedRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // |out| starts as kFailed, so a refused link or denied access needs no status set here.
  if (fd < 0) {
    if (errno == ENOENT) out.status = BoundedRead::Status::kMissing;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    out.status = BoundedRead::Status::kTooLarge;
    return out;
  }
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    // The file may grow after the length check. With limit 10 and a first read of 15 bytes, room
    // is 11, so 11 bytes are kept; 11 > 10 then gives kTooLarge and drops them.
    const std::uint64_t room = limit + 1 - out.bytes.size();
    out.bytes.insert(out.bytes.end(), buf, buf + std::min<std::uint64_t>(room, n));
    if (out.bytes.size() > limit) {
      ::close(fd);
      out.bytes.clear();
      out.status = BoundedRead::Status::kTooLarge;
      return out;
    }
  }
  ::close(fd);
  out.status = BoundedRead::Status::kOk;
  return out;
}

}  // namespace tarnbeck::platform
