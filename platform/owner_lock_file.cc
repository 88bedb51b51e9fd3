/*
 * Takes a lock file in a bounded loop of open, flock and identity check, then hands the locked
 * descriptor to a move-only handle that writes, removes or releases it. The flock lives with that
 * descriptor, so closing it gives the lock up, and -1 marks a handle that holds nothing.
 */
#include "platform/owner_lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnbeck::platform {

namespace {

// Reads from offset 0 in pieces of up to 256 bytes. The size check follows the append, so 16 full
// pieces (4096 bytes) still go on and a 17th ends the loop at 4352.
Result<std::string> read_all(int fd) {
  std::string text;
  char buf[256];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read lock file", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
    if (text.size() > 4096) break;  // a lock file holds a process id, nothing more
  }
  return text;
}

}  // namespace

OwnerLockFile::OwnerLockFile(OwnerLockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Lets go of its own lock before adopting the other's; otherwise the old descriptor would stay
// open and its flock held.
OwnerLockFile& OwnerLockFile::operator=(OwnerLockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnerLockFile::~OwnerLockFile() { release(); }

Result<OwnerLockAttempt> OwnerLockFile::try_take(const std::filesystem::path& path) {
  for (int round = 0; round < 8; ++round) {
    OwnerLockAttempt attempt;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      attempt.created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: try to create it again
    }
    if (fd < 0) {
      Error e = io_error("open " + path.string(), errno);
      if (errno == EACCES || errno == EPERM) e.code = Errc::kPermission;
      return e;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Read even when the flock was refused, so the caller learns what the present holder has
    // written so far.
    auto content = read_all(fd);
    if (!content) {
      ::close(fd);
      return std::move(content).error();
    }
    attempt.previous = std::move(*content);
    if (!locked) {
      ::close(fd);
      return attempt;
    }
    // The file we locked must still be the one at the path (a holder removes it while locked).
    struct stat held {};
    // Example: a holder unlinks inode 10 and closes it, this call then locks inode 10, and another
    // process has already created inode 11 at the path. Without the comparison both would believe
    // they hold the lock.
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    OwnerLockFile lock;
    lock.fd_ = fd;
    lock.path_ = path;
    attempt.lock = std::move(lock);
    return attempt;
  }
  return Error(Errc::kIo, "lock file " + path.string() + " keeps changing");
}

Result<void> OwnerLockFile::write_content(std::string_view text) {
  if (fd_ < 0) return Error(Errc::kIo, "lock file not held");
  if (::ftruncate(fd_, 0) != 0) return io_error("truncate " + path_.string(), errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write " + path_.string(), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return io_error("sync " + path_.string(), errno);
  return ok();
}

// Unlinking comes first: once the flock is gone another process could take the file, and the
// unlink would pull it away from its new holder.
void OwnerLockFile::remove() {
  if (fd_ < 0) return;
  (void)::unlink(path_.c_str());
  release();
}

void OwnerLockFile::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tarnbeck::platform
