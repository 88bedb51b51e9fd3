/*
 * Wraps one descriptor in a move-only handle whose reads and writes carry their own offsets. Files
 * are opened by path, by name inside a confined directory, or without a name to be linked in
 * later. When the directory acts for an account, its rights are checked before existing content is
 * changed or an entry is added, and new files are handed to that account. Failed system calls
 * become errors through one errno mapping.
 */
#include "platform/positioned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/folder_access.h"

namespace tarnbeck::platform {
namespace {

// ENOTDIR counts as not found, because a path that runs through a plain file leads to nothing. An
// errno outside the two groups stays kIo, with its number kept as the cause.
Error errno_error(int err) {
  Errc code = Errc::kIo;
  if (err == ENOENT || err == ENOTDIR) code = Errc::kNotFound;
  if (err == EACCES || err == EPERM) code = Errc::kPermission;
  return Error(code, std::strerror(err), std::error_code(err, std::generic_category()));
}

}  // namespace

PositionedFile::PositionedFile(PositionedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PositionedFile::~PositionedFile() { close(); }

// Resetting to -1 makes a second call harmless. No other thread may still be using the handle: the
// system can give the freed number to another file, which a late write would then hit.
void PositionedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

int open_flags(PositionedFile::Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case PositionedFile::Mode::kReadOnly:
      flags |= O_RDONLY;
      break;
    case PositionedFile::Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case PositionedFile::Mode::kCreateOrOpen:
      flags |= O_RDWR | O_CREAT;
      break;
    case PositionedFile::Mode::kCreateTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case PositionedFile::Mode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  return flags;
}

}  // namespace

Result<PositionedFile> PositionedFile::open_in(const ConfinedDir& dir, std::string_view name,
                                               Mode mode) {
  // A slash would lead out of the single folder level, and a NUL byte would cut the name short
  // once it is passed as a C string.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return errno_error(EINVAL);
  }
  const std::string n(name);
  const int flags = open_flags(mode) | O_NOFOLLOW;
  auto open_with = [&](int with) {
    int fd;
    do {
      fd = ::openat(dir.fd_, n.c_str(), with, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  if (!dir.reader_) {
    const int fd = open_with(flags);
    if (fd < 0) return errno_error(errno);
    return PositionedFile(fd);
  }
  // On behalf of an account: a file already there is opened without truncating and judged by
  // its rights before anything changes; a missing one is made only where the account may add
  // entries, and is given to it.
  const unsigned want = mode == Mode::kReadOnly ? kRead : kRead | kWrite;
  if ((flags & O_EXCL) == 0) {
    // Without O_CREAT and O_TRUNC this open changes nothing, so a file the account may not use
    // keeps its content when the check below refuses it.
    const int fd = open_with(flags & ~(O_CREAT | O_TRUNC));
    if (fd >= 0) {
      PositionedFile file(fd);
      EP_TRY(dir.reader_may_use(fd, want));
      // Truncation waits until the rights are confirmed; the file object closes the descriptor on
      // an early return.
      if ((flags & O_TRUNC) != 0) EP_TRY(file.truncate(0));
      return file;
    }
    // Only a missing file in a creating mode goes on to creation. For kReadWrite, ENOENT is
    // returned as it is.
    if (errno != ENOENT || (flags & O_CREAT) == 0) return errno_error(errno);
  }
  EP_TRY(dir.reader_may_add());
  // O_EXCL holds for kCreateOrOpen and kCreateTruncate too: a file that appears after the first
  // open gives EEXIST instead of being used without a rights check and handed to the account.
  const int fd = open_with((flags & ~O_TRUNC) | O_CREAT | O_EXCL);
  if (fd < 0) return errno_error(errno);
  PositionedFile file(fd);
  EP_TRY(dir.give_to_reader(fd));
  return file;
}

Result<PositionedFile> PositionedFile::open_unnamed_in(const ConfinedDir& dir) {
  EP_TRY(dir.reader_may_add());
  int fd;
  do {
    // With O_TMPFILE the path names the directory to create in, hence ".". O_EXCL is left out
    // because it would forbid linking the file later.
    fd = ::openat(dir.fd_, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  PositionedFile file(fd);
  EP_TRY(dir.give_to_reader(fd));
  return file;
}

Result<void> PositionedFile::link_in(const ConfinedDir& dir, std::string_view name) const {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return errno_error(EINVAL);
  }
  const std::string n(name);
  EP_TRY(dir.reader_may_add());
  // Naming a descriptor directly needs a privilege on older kernels; its entry under
  // /proc/self/fd, a link to the file itself, needs none.
  if (::linkat(fd_, "", dir.fd_, n.c_str(), AT_EMPTY_PATH) == 0) return ok();
  // Only these two errors lead to the second way; others, such as EEXIST for a name already taken,
  // are final.
  if (errno != ENOENT && errno != EPERM) return errno_error(errno);
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // AT_SYMLINK_FOLLOW is needed because linkat otherwise acts on the /proc link itself rather than
  // on the open file.
  if (::linkat(AT_FDCWD, self.c_str(), dir.fd_, n.c_str(), AT_SYMLINK_FOLLOW) == 0) return ok();
  return errno_error(errno);
}

// Unlike open_in, this follows links and checks no account's rights; only the process's own
// permissions count.
Result<PositionedFile> PositionedFile::open(const std::filesystem::path& path, Mode mode) {
  const int flags = open_flags(mode);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  return PositionedFile(fd);
}

// A short count is returned, not continued: if 4096 bytes are asked for and 1000 written, the
// caller goes on at offset + 1000 with the rest.
Result<std::size_t> PositionedFile::write_at(std::uint64_t offset,
                                             std::span<const std::uint8_t> data) const {
  for (;;) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<std::size_t> PositionedFile::read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<void> PositionedFile::sync() const {
  if (::fsync(fd_) != 0) return errno_error(errno);
  return ok();
}

Result<void> PositionedFile::start_writeback(std::uint64_t offset, std::uint64_t length) const {
#if defined(__linux__)
  // sync_file_range takes a length of 0 as "through to the end of the file", so an empty range
  // must stop here.
  if (length == 0) return ok();
  if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE) != 0) {
    return errno_error(errno);
  }
#else
  (void)offset;
  (void)length;
#endif
  return ok();
}

Result<std::uint64_t> PositionedFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Asks the descriptor, not a path, so the answer stays the same after the file is renamed or
// unlinked.
Result<FileIdentity> PositionedFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> PositionedFile::truncate(std::uint64_t size) const {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return ok();
    if (errno != EINTR) return errno_error(errno);
  }
}

// futimens sets both times in one call, so the access time's slot must be filled with a marker
// that leaves it alone.
Result<void> PositionedFile::set_modification_time(std::int64_t unix_seconds) const {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time stays
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[1].tv_nsec = 0;
  if (::futimens(fd_, times) != 0) return errno_error(errno);
  return ok();
}

}  // namespace tarnbeck::platform
