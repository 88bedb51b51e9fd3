/*
 * Replaces, creates, reads and locks whole files. The replacing writers create a temporary file,
 * and finish_replacement sets its mode, fills it, syncs it if asked, closes it and renames it over
 * the target, so whoever opens the path finds the old content or the new, never a mix. The
 * unique-name functions try random names and let the kernel refuse taken ones, which needs no
 * separate existence check. A FileLock holds its flock until it is released or destroyed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tarnbeck::platform {
namespace fs = std::filesystem;

namespace {

Result<void> fsync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("open directory " + dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("fsync directory " + dir.string(), err);
  return ok();
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = ".tmp-";
  auto v = rng();
  // Uses the low 48 bits, lowest digit first: a value ending in 0x3a starts the digits with "a3".
  for (int i = 0; i < 12; ++i, v >>= 4) s += kDigits[v & 15];
  return s;
}

// On false, errno still holds the write error, so the caller must read it before making another
// call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view data, mode_t mode,
                                   ReplaceSync sync) {
  // The source runs before this call returns, so capturing only the view of |data| is enough.
  return write_file_atomically_from(
      path, [data](const PieceSink& sink) { return sink(data); }, mode, sync);
}

namespace {

// Writes |source| to the temporary file |fd| (already created at |tmp|), syncs it, renames it
// over |path| and syncs the directory; removes |tmp| on any failure.
Result<void> finish_replacement(const fs::path& path, const fs::path& tmp, int fd,
                                const PieceSource& source, mode_t mode, ReplaceSync sync) {
  // errno is read first because close and unlink may change it. |fd| is captured by reference, so
  // setting it to -1 further down prevents a second close.
  auto fail = [&](std::string what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return io_error(what, err);
  };
  // The umask may have narrowed |mode|; set it exactly (never wider than asked).
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmp.string());
  const PieceSink sink = [fd, &tmp](std::string_view piece) -> Result<void> {
    if (write_all(fd, piece)) return ok();
    const int err = errno;
    return io_error("write " + tmp.string(), err);
  };
  // The source can fail for reasons of its own, so its error is returned unchanged and not rebuilt
  // from errno.
  if (Result<void> written = source(sink); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  // The content must reach the disk before the rename does, or a power cut could leave the final
  // name on an empty or partial file. kKernel skips both this sync and the directory's.
  if (sync == ReplaceSync::kDevice && ::fsync(fd) != 0) return fail("fsync " + tmp.string());
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close " + tmp.string());
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename to " + path.string());
  if (sync == ReplaceSync::kKernel) return ok();
  // An error here comes after the rename: |path| already holds the new content, and only its
  // survival of a power cut is open.
  return fsync_directory(path.parent_path());
}

}  // namespace

Result<void> write_file_atomically_from(const fs::path& path, const PieceSource& source,
                                        mode_t mode, ReplaceSync sync) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // The suffix goes onto the full path, so the temporary file sits beside the target and the
    // rename stays within one directory.
    tmp = path;
    tmp += temp_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a taken name is worth another try, up to eight times.
    if (fd < 0 && errno != EEXIST) return io_error("create " + tmp.string(), errno);
  }
  if (fd < 0) return io_error("create " + tmp.string(), EEXIST);
  return finish_replacement(path, tmp, fd, source, mode, sync);
}

// |temp| is the caller's fixed name, so writers sharing it must take turns: a second one would
// unlink the first one's file. It must also be on the same file system as |path|, or the rename
// fails.
Result<void> write_file_atomically_via(const fs::path& path, const fs::path& temp,
                                       std::string_view data, mode_t mode, ReplaceSync sync) {
  // What a failed or crashed write left there goes; unlink never follows a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return io_error("remove stale " + temp.string(), errno);
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return io_error("create " + temp.string(), errno);
  return finish_replacement(
      path, temp, fd, [data](const PieceSink& sink) { return sink(data); }, mode, sync);
}

// Reads to the end whatever the size, so memory use follows the file. A failure midway drops what
// was read.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("open " + path.string(), errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("read " + path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the closing NUL: 63 - 2 = 61 is the index of the last of the 62 characters, and
  // the bounds are inclusive.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

Error unique_error(std::string_view what, const fs::path& p, int err) {
  Error e = io_error(std::string(what) + " " + p.string(), err);
  if (err == EACCES || err == EPERM) e.code = Errc::kPermission;
  if (err == ENOENT) e.code = Errc::kNotFound;
  return e;
}

constexpr int kUniqueNameAttempts = 100;

}  // namespace

Result<fs::path> write_unique_file(const fs::path& dir, std::string_view prefix,
                                   std::span<const std::uint8_t> data, bool* created) {
  if (created != nullptr) *created = false;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    const fs::path p = dir / (std::string(prefix) + random_suffix());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unique_error("create", p, errno);
    }
    // Stays true even if a later write fails and the file is removed: it says that a file could be
    // created, not that one remains.
    if (created != nullptr) *created = true;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(p.c_str());
        return unique_error("write", p, err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) {
      const int err = errno;
      ::unlink(p.c_str());
      return unique_error("close", p, err);
    }
    return p;
  }
  return unique_error("create", dir / std::string(prefix), EEXIST);
}

Result<fs::path> create_unique_directory(const fs::path& dir, std::string_view prefix,
                                         mode_t mode) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    const fs::path p = dir / (std::string(prefix) + random_suffix());
    // mkdir tests and creates in one step. The umask may narrow |mode|, and no chmod follows.
    if (::mkdir(p.c_str(), mode) == 0) return p;
    if (errno != EEXIST) return unique_error("mkdir", p, errno);
  }
  return unique_error("mkdir", dir / std::string(prefix), EEXIST);
}

Result<void> ensure_directory(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  // An existing directory is no error, and its mode is set below as well. Parents created on the
  // way do not get |mode|.
  fs::create_directories(dir, ec);
  if (ec) return io_error("create directory " + dir.string(), ec);
  return set_mode(dir, mode);
}

Result<void> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return io_error("chmod " + path.string(), errno);
  return ok();
}

Result<void> ensure_private_file(const fs::path& path) {
  int fd;
  do {
    // Without O_TRUNC existing content stays. O_NONBLOCK makes a FIFO that has no reader fail at
    // once instead of hanging.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error("open " + path.string(), errno);
  // The mode given to open applies only to a new file; this also sets it on one that was there
  // before.
  const int changed = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (changed != 0) return io_error("chmod " + path.string(), err);
  return ok();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // The explicit unlock frees the lock even while a forked child holds a copy of the descriptor;
  // close alone would leave it held until that copy closes too.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {
Result<FileLock> lock_file(const fs::path& path, FileLock::Kind kind, bool wait,
                           FileLock (*make)(int)) {
  // An flock belongs to the open file, and each call opens its own, so two locks taken in one
  // process conflict just as those of two processes do. The lock file stays on disk after release.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("open lock file " + path.string(), errno);
  int op = (kind == FileLock::Kind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    // This arises only with LOCK_NB. Its own code lets try_acquire callers tell a held lock from a
    // real failure.
    if (err == EWOULDBLOCK) {
      return Error(Errc::kUnavailable,
                   "lock file " + path.string() + " is held by another process");
    }
    return io_error("lock " + path.string(), err);
  }
  return make(fd);
}
}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& path, Kind kind) {
  return lock_file(path, kind, true, [](int fd) { return FileLock(fd); });
}

Result<FileLock> FileLock::try_acquire(const fs::path& path, Kind kind) {
  return lock_file(path, kind, false, [](int fd) { return FileLock(fd); });
}

}  // namespace tarnbeck::platform
