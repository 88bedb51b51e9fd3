/*
 * Wraps a POSIX descriptor in a movable reader and adds aligned buffers and a plain whole-file
 * write. A FileReader comes from open or open_pinned and owns its descriptor until close, a move
 * or destruction; after that it holds -1, which read, seek, status and identity answer with EBADF.
 * The read position lives in the descriptor, so seek decides where the next read starts. Failed
 * system calls pass through os_error, which picks the code and keeps the errno.
 */
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/large_buffer.h"

namespace tarnbeck::platform {
namespace {

Error os_error(int err) {
  // An errno outside the two pairs below stays kIo, for example ELOOP from a refused link.
  Errc code = Errc::kIo;
  if (err == ENOENT || err == ENOTDIR) code = Errc::kNotFound;
  if (err == EACCES || err == EPERM) code = Errc::kPermission;
  return Error(code, std::strerror(err), std::error_code(err, std::generic_category()));
}

FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  s.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  s.regular = S_ISREG(st.st_mode);
  return s;
}

}  // namespace

Result<FileStatus> stat_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return from_stat(st);
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() { close(); }

void FileReader::close() {
  // The exchange stores -1 before closing, so a second close() or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  // Advice only: a file system that ignores it reads just as correctly.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(fd);
}

Result<FileReader> FileReader::open_pinned(const std::filesystem::path& path,
                                           const FileIdentity& expected) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the type
    // check below then refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  // |reader| owns fd from here, so the early returns below close it. The checks look at the open
  // descriptor and not at the path, so a later swap of the path cannot change what is read.
  FileReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(Errc::kInvalidInput, "Not a regular file",
                 std::error_code(EINVAL, std::generic_category()));
  }
  const FileIdentity found{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
  if (found != expected) {
    return Error(Errc::kPermission, "Not the file that was checked",
                 std::error_code(EPERM, std::generic_category()));
  }
  // Reads of a regular file never block; plain blocking mode keeps read() as open() gives it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  if (fd_ < 0) return os_error(EBADF);
  // A count below the size of |out| does not mean end of file. An empty |out| also gives 0, so
  // callers need room for at least one byte to recognize the end.
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<void> FileReader::seek(std::uint64_t offset) {
  if (fd_ < 0) return os_error(EBADF);
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return os_error(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
  return ok();
}

Result<FileStatus> FileReader::status() const {
  if (fd_ < 0) return os_error(EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return from_stat(st);
}

Result<FileIdentity> FileReader::identity() const {
  if (fd_ < 0) return os_error(EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Memory from aligned_alloc has to go back through free, not the delete[] that unique_ptr would
// use by default.
void AlignedFree::operator()(std::uint8_t* p) const { std::free(p); }

namespace {

// aligned_alloc wants a multiple of the alignment. 10000 bytes give 14095 / 4096 = 3 pages, so
// 12288; 0 gives 0 pages and is raised to one.
std::size_t aligned_size(std::size_t bytes) {
  std::size_t rounded =
      (bytes + kReadBufferAlignment - 1) / kReadBufferAlignment * kReadBufferAlignment;
  return rounded == 0 ? kReadBufferAlignment : rounded;
}

}  // namespace

AlignedBytes allocate_aligned(std::size_t bytes) {
  const std::size_t rounded = aligned_size(bytes);
  void* p = std::aligned_alloc(kReadBufferAlignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Chunk buffers are many MiB: let their first writes fault them in huge pages where it can.
  if (rounded >= kLargeBufferThreshold) advise_huge_pages(p, rounded);
  return AlignedBytes(static_cast<std::uint8_t*>(p));
}

AlignedBytes allocate_aligned_zeroed(std::size_t bytes) {
  AlignedBytes out = allocate_aligned(bytes);
  // Clears the rounded size, so the tail past |bytes| is zero as well.
  std::memset(out.get(), 0, aligned_size(bytes));
  return out;
}

Result<void> write_file_bytes(const std::filesystem::path& path,
                              std::span<const std::uint8_t> data) {
  int fd;
  do {
    // The old content is gone as soon as this succeeds, so a failed write leaves a partial file.
    // 0644 applies only when the file is created.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  // On Linux the descriptor is released even when close() reports EINTR, so that counts as closed
  // and must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return ok();
}

}  // namespace tarnbeck::platform
