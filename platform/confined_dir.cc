#include "platform/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/folder_access.h"

namespace tarnbeck::platform {
namespace fs = std::filesystem;

static_assert(kMaxPathBytes + 1 == PATH_MAX && kMaxNameBytes == NAME_MAX);

namespace {

Error sys_error(int err) {
  Errc code = Errc::kIo;
  if (err == ENOENT || err == ENOTDIR) code = Errc::kNotFound;
  if (err == EACCES || err == EPERM) code = Errc::kPermission;
  return Error(code, std::strerror(err), std::error_code(err, std::generic_category()));
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.type = EntryType::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    info.type = EntryType::kRegular;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = EntryType::kSymlink;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.mode = st.st_mode & 07777;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// A single entry name: no separator, not empty. "." and ".." are passed on as they are (the
// system then answers for them, e.g. EEXIST for a directory of that name).
bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error bad_name() { return sys_error(EINVAL); }

Error not_readable() {
  return Error(Errc::kPermission, "Not readable by the operator's account",
               std::error_code(EACCES, std::generic_category()));
}

Error not_writable() {
  return Error(Errc::kPermission, "Not writable by the operator's account",
               std::error_code(EACCES, std::generic_category()));
}

// Whether |reader| (none: the agent itself) may do |want| to the file open as |fd|.
bool reader_may(const AccountAccess* reader, int fd, unsigned want) {
  if (reader == nullptr) return true;
  std::optional<AccessFacts> facts = access_facts_of_fd(fd);
  return facts && account_may(*reader, *facts, want);
}

// Whether |reader| may add entries to the directory open as |dir_fd|, or rename or remove
// entries it holds: write and search on it.
Result<void> reader_may_change(const AccountAccess* reader, int dir_fd) {
  if (!reader_may(reader, dir_fd, kWrite | kSearch)) return not_writable();
  return ok();
}

// Whether |reader| may remove (or rename, or replace) the entry |name| of the directory open as
// |dir_fd|: it may change the directory's entries, and in a sticky directory it owns the entry
// or the directory. A missing entry passes: the operation itself reports it.
Result<void> reader_may_unlink(const AccountAccess* reader, int dir_fd, const std::string& name) {
  if (reader == nullptr) return ok();
  std::optional<AccessFacts> dir = access_facts_of_fd(dir_fd);
  if (!dir || !account_may(*reader, *dir, kWrite | kSearch)) return not_writable();
  if (reader->uid == 0 || (dir->mode & S_ISVTX) == 0 || dir->owner == reader->uid) return ok();
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok();
  if (st.st_uid != reader->uid) return not_writable();
  return ok();
}

// Whether entries made on behalf of |reader| are given to it: only an agent running as root can,
// and only an account other than root needs it.
bool gives_to(const AccountAccess* reader) {
  return reader != nullptr && reader->uid != 0 && ::geteuid() == 0;
}

// Gives the file open as |fd|, just made on behalf of |reader|, to that account (its group
// stays the one the system chose), so the account may change and remove what it had made.
Result<void> give_to_reader(const AccountAccess* reader, int fd) {
  if (!gives_to(reader)) return ok();
  if (::fchown(fd, reader->uid, static_cast<gid_t>(-1)) != 0) return sys_error(errno);
  return ok();
}

// The process's file-mode creation mask, read once (umask() itself would change it for a moment
// under every other thread).
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t out = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          out = static_cast<mode_t>(value & 0777);
          break;
        }
      }
      std::fclose(f);
    }
    return out;
  }();
  return mask;
}

// Whether the directory open as |fd| holds no entry but "." and "..".
bool is_empty_dir(int fd) {
  int dup_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return false;
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Makes the directory |name| in the directory open as |dir_fd| with |mode|. With |reader| it
// must be one whose entries that account may change, and the new directory is given to it: made
// private first and given only while it is still the agent's own empty private directory, so an
// entry swapped in under that name meanwhile is never handed over.
Result<void> make_dir_at(int dir_fd, const std::string& name, mode_t mode,
                         const AccountAccess* reader) {
  EP_TRY(reader_may_change(reader, dir_fd));
  if (!gives_to(reader)) {
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) return sys_error(errno);
    return ok();
  }
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) return sys_error(errno);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  struct stat st {};
  Result<void> out = ok();
  if (::fstat(fd, &st) != 0) {
    out = sys_error(errno);
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 && is_empty_dir(fd)) {
    if (::fchown(fd, reader->uid, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(fd, mode & ~process_umask() & 07777) != 0) {
      out = sys_error(errno);
    }
  } else {
    out = sys_error(EEXIST);
  }
  ::close(fd);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Walks |relative| below the directory |base| one component at a time, never following a link;
// with |make_mode| a missing component is made with that mode, once |before_make| (when given)
// agreed. Returns the last directory's descriptor, which the caller owns.
// With |reader| every directory entered must be one it may search.
Result<int> walk_dirs(int base, const fs::path& relative, std::optional<mode_t> make_mode,
                      const AccountAccess* reader = nullptr,
                      const std::function<Result<void>()>* before_make = nullptr) {
  if (relative.is_absolute()) return Error(Errc::kInvalidInput, "absolute path");
  int current = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return sys_error(errno);
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      close_fd(current);
      return Error(Errc::kInvalidInput, "parent step in a confined path");
    }
    int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make_mode) {
      if (before_make && *before_make) {
        if (Result<void> agreed = (*before_make)(); !agreed) {
          close_fd(current);
          return std::move(agreed).error();
        }
      }
      Result<void> made = make_dir_at(current, name, *make_mode, reader);
      if (!made && !is_already_exists(made.error())) {
        close_fd(current);
        return std::move(made).error();
      }
      next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    close_fd(current);
    if (next < 0) return sys_error(err);
    if (!reader_may(reader, next, kSearch)) {
      close_fd(next);
      return not_readable();
    }
    current = next;
  }
  return current;
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  // The system would read the path only up to a NUL and so resolve another one; no name holds it.
  if (path.native().find('\0') != std::string::npos) return sys_error(EINVAL);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return sys_error(errno);
  return fs::path(resolved.get());
}

bool is_already_exists(const Error& error) {
  return error.cause == std::error_code(EEXIST, std::generic_category());
}

bool is_directory_not_empty(const Error& error) {
  return error.cause == std::error_code(ENOTEMPTY, std::generic_category()) ||
         error.cause == std::error_code(EEXIST, std::generic_category());
}

// --- ConfinedFile ---

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
ConfinedFile::~ConfinedFile() { close_fd(fd_); }

Result<std::size_t> ConfinedFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sys_error(errno);
  }
}

Result<std::size_t> ConfinedFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sys_error(errno);
  }
}

Result<void> ConfinedFile::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) return sys_error(EIO);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<EntryInfo> ConfinedFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sys_error(errno);
  return info_of(st);
}

Result<FileIdentity> ConfinedFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sys_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> ConfinedFile::set_mtime(std::int64_t sec, std::uint32_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1] = times[0];
  if (::futimens(fd_, times) != 0) return sys_error(errno);
  return ok();
}

Result<void> ConfinedFile::set_mode(std::uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return sys_error(errno);
  return ok();
}

Result<void> ConfinedFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return sys_error(EINVAL);
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return sys_error(errno);
  return ok();
}

Result<void> ConfinedFile::truncate(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return sys_error(EINVAL);
  }
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return ok();
    if (errno != EINTR) return sys_error(errno);
  }
}

Result<void> ConfinedFile::sync() {
  if (::fsync(fd_) != 0) return sys_error(errno);
  return ok();
}

// --- ConfinedDir ---

ConfinedDir::ConfinedDir(ConfinedDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)) {}
ConfinedDir& ConfinedDir::operator=(ConfinedDir&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    reader_ = std::move(other.reader_);
  }
  return *this;
}
ConfinedDir::~ConfinedDir() { close_fd(fd_); }

Result<ConfinedDir> ConfinedDir::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  return ConfinedDir(fd);
}

Result<ConfinedDir> ConfinedDir::open_dir(const fs::path& relative) const {
  Result<int> fd = walk_dirs(fd_, relative, std::nullopt, reader_.get());
  if (!fd) return std::move(fd).error();
  return ConfinedDir(*fd, reader_);
}

bool ConfinedDir::reader_may_read(std::string_view name) const {
  if (!reader_) return true;
  std::optional<AccessFacts> facts = access_facts_at(fd_, name);
  return facts && account_may(*reader_, *facts, reading(*facts));
}

Result<void> ConfinedDir::reader_may_add() const { return reader_may_change(reader_.get(), fd_); }

Result<void> ConfinedDir::reader_may_use(int fd, unsigned want) const {
  if (!reader_) return ok();
  std::optional<AccessFacts> facts = access_facts_of_fd(fd);
  if (!facts) return not_readable();
  if ((want & kRead) != 0 && !account_may(*reader_, *facts, kRead)) return not_readable();
  if (!account_may(*reader_, *facts, want)) return not_writable();
  return ok();
}

Result<void> ConfinedDir::give_to_reader(int fd) const {
  return platform::give_to_reader(reader_.get(), fd);
}

Result<EntryInfo> ConfinedDir::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sys_error(errno);
  return info_of(st);
}

Result<EntryInfo> ConfinedDir::entry_status(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
  return info_of(st);
}

Result<std::vector<DirEntry>> ConfinedDir::list() const {
  if (!reader_may(reader_.get(), fd_, kRead | kSearch)) return not_readable();
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return sys_error(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return sys_error(err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return sys_error(err);
      return out;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISLNK(st.st_mode) && !reader_may_read(e->d_name)) continue;
    out.push_back(DirEntry{e->d_name, info_of(st)});
  }
}

Result<std::vector<std::string>> ConfinedDir::list_names() const { return names(true); }

Result<std::vector<std::string>> ConfinedDir::list_all_names() const { return names(false); }

Result<std::vector<std::string>> ConfinedDir::names(bool leave_out_unreadable) const {
  if (!reader_may(reader_.get(), fd_, kRead | kSearch)) return not_readable();
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return sys_error(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return sys_error(err);
  }
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return sys_error(err);
      return out;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (reader_ && leave_out_unreadable) {
      struct stat st {};
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
          !reader_may_read(e->d_name)) {
        continue;
      }
    }
    out.emplace_back(e->d_name);
  }
}

Result<ConfinedFile> ConfinedDir::open_file(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; cleared once the file is known to
  // be regular.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  ConfinedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(Errc::kInvalidInput, "Not a regular file");
  if (!reader_may(reader_.get(), fd, kRead)) return not_readable();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<ConfinedFile> ConfinedDir::open_file_for_update(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  ConfinedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(Errc::kInvalidInput, "Not a regular file");
  if (!reader_may(reader_.get(), fd, kRead)) return not_readable();
  if (!reader_may(reader_.get(), fd, kWrite)) return not_writable();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<void> ConfinedDir::set_entry_mtime(std::string_view name, std::int64_t sec,
                                          std::uint32_t nsec) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  if (reader_ && reader_->uid != 0) {
    // Like the kernel: only the owner may set a time of its own choosing.
    struct stat st {};
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
    if (st.st_uid != reader_->uid) return not_writable();
  }
  if (::utimensat(fd_, n.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
  return ok();
}

Result<ConfinedFile> ConfinedDir::create_file(std::string_view name, std::uint32_t mode) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  EP_TRY(reader_may_change(reader_.get(), fd_));
  int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) return sys_error(errno);
  ConfinedFile file(fd);
  EP_TRY(give_to_reader(fd));
  return file;
}

Result<void> ConfinedDir::make_dir(std::string_view name, std::uint32_t mode) const {
  if (!plain_name(name)) return bad_name();
  return make_dir_at(fd_, std::string(name), static_cast<mode_t>(mode), reader_.get());
}

Result<void> ConfinedDir::remove_file(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  EP_TRY(reader_may_unlink(reader_.get(), fd_, n));
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return sys_error(errno);
  return ok();
}

Result<void> ConfinedDir::remove_empty_dir(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  std::string n(name);
  EP_TRY(reader_may_unlink(reader_.get(), fd_, n));
  if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
  return ok();
}

Result<void> ConfinedDir::remove_tree(std::string_view name) const {
  EP_ASSIGN_OR_RETURN(EntryInfo info, entry_status(name));
  std::string n(name);
  EP_TRY(reader_may_unlink(reader_.get(), fd_, n));
  if (info.type != EntryType::kDirectory) {
    if (::unlinkat(fd_, n.c_str(), 0) != 0) return sys_error(errno);
    return ok();
  }
  // Depth first without recursion, one folder of the tree open at a time: a tree of any depth
  // takes a few descriptors and no stack. The way back up is the ".." of the folder just
  // emptied, taken only when it is the very folder that was entered (same device and inode), so
  // a folder moved meanwhile ends the removal instead of leading it elsewhere.
  struct Level {
    std::string name;  // in the folder above (the first level: in this directory)
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> pending;  // entries still to remove, the next one last
  };
  std::vector<Level> levels;
  ConfinedDir current;  // the folder of levels.back()
  auto enter = [&](int parent, std::string child) -> Result<void> {
    int fd = ::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    ConfinedDir dir(fd, reader_);
    if (!reader_may(reader_.get(), fd, kSearch)) return not_readable();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error(errno);
    EP_ASSIGN_OR_RETURN(std::vector<std::string> names, dir.list_names());
    std::reverse(names.begin(), names.end());
    levels.push_back(Level{std::move(child), st.st_dev, st.st_ino, std::move(names)});
    current = std::move(dir);
    return ok();
  };
  EP_TRY(enter(fd_, std::move(n)));
  for (;;) {
    Level& top = levels.back();
    if (!top.pending.empty()) {
      std::string entry = std::move(top.pending.back());
      top.pending.pop_back();
      EP_ASSIGN_OR_RETURN(EntryInfo there, current.entry_status(entry));
      EP_TRY(reader_may_unlink(reader_.get(), current.fd_, entry));
      if (there.type == EntryType::kDirectory) {
        EP_TRY(enter(current.fd_, std::move(entry)));
      } else if (::unlinkat(current.fd_, entry.c_str(), 0) != 0) {
        return sys_error(errno);
      }
      continue;
    }
    const std::string emptied = std::move(top.name);
    levels.pop_back();
    if (levels.empty()) {
      current = ConfinedDir();
      if (::unlinkat(fd_, emptied.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
      return ok();
    }
    int up = ::openat(current.fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return sys_error(errno);
    ConfinedDir parent(up, reader_);
    struct stat st {};
    if (::fstat(up, &st) != 0) return sys_error(errno);
    if (st.st_dev != levels.back().device || st.st_ino != levels.back().inode) {
      return sys_error(ESTALE);
    }
    current = std::move(parent);
    if (::unlinkat(current.fd_, emptied.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
  }
}

Result<void> ConfinedDir::rename(std::string_view name, const ConfinedDir& to_dir,
                                 std::string_view to_name, bool no_replace) const {
  if (!plain_name(name) || !plain_name(to_name)) return bad_name();
  std::string from(name);
  std::string to(to_name);
  // Each end is judged for the account its directory is read for (a move between two shares may
  // have one on one side only).
  EP_TRY(reader_may_unlink(reader_.get(), fd_, from));
  EP_TRY(reader_may_unlink(to_dir.reader_.get(), to_dir.fd_, to));
  if (reader_ || to_dir.reader_) {
    // A directory taken to another parent has its ".." entry rewritten: write on it too.
    struct stat from_st {};
    struct stat here {};
    struct stat there {};
    if (::fstatat(fd_, from.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(from_st.st_mode) && ::fstat(fd_, &here) == 0 && ::fstat(to_dir.fd_, &there) == 0 &&
        (here.st_dev != there.st_dev || here.st_ino != there.st_ino)) {
      std::optional<AccessFacts> moved = access_facts_at(fd_, from);
      for (const AccountAccess* account : {reader_.get(), to_dir.reader_.get()}) {
        if (account && (!moved || !account_may(*account, *moved, kWrite))) return not_writable();
      }
    }
  }
  if (no_replace) {
    if (::renameat2(fd_, from.c_str(), to_dir.fd_, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    // File systems without the check answer EINVAL; fall back to a plain rename there.
    if (errno != EINVAL && errno != ENOSYS) return sys_error(errno);
  }
  if (::renameat(fd_, from.c_str(), to_dir.fd_, to.c_str()) != 0) return sys_error(errno);
  return ok();
}

Result<ConfinedDir> ConfinedDir::open_or_make_dir(
    const fs::path& relative, std::uint32_t mode,
    const std::function<Result<void>()>& before_make) const {
  Result<int> fd = walk_dirs(fd_, relative, static_cast<mode_t>(mode), reader_.get(), &before_make);
  if (!fd) return std::move(fd).error();
  return ConfinedDir(*fd, reader_);
}

Result<void> ConfinedDir::replace_file(std::string_view name, std::string_view data,
                                       std::uint32_t mode, ReplaceSync sync) const {
  return replace_file_from(
      name, [data](const PieceSink& sink) { return sink(data); }, mode, sync);
}

Result<void> ConfinedDir::replace_file_from(std::string_view name, const PieceSource& source,
                                            std::uint32_t mode, ReplaceSync sync) const {
  if (!plain_name(name)) return bad_name();
  std::string target(name);
  EP_TRY(reader_may_change(reader_.get(), fd_));
  EP_TRY(reader_may_unlink(reader_.get(), fd_, target));
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    static_assert(kReplaceTempHexDigits == 12, "the suffix below is printed from six bytes");
    unsigned char random[kReplaceTempHexDigits / 2] = {};
    if (::getentropy(random, sizeof random) != 0) return sys_error(errno);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    temp = "." + target.substr(0, kReplaceTempNameCut) + "." + suffix + ".tmp";
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return sys_error(errno);
  }
  if (Result<void> given = give_to_reader(fd); !given) {
    ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return given;
  }
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return sys_error(err);
  };
  const PieceSink sink = [fd](std::string_view data) -> Result<void> {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys_error(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return ok();
  };
  if (Result<void> written = source(sink); !written) {
    ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return written;
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (sync == ReplaceSync::kDevice && ::fsync(fd) != 0) return fail(errno);
  if (::renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0) return fail(errno);
  ::close(fd);
  if (sync == ReplaceSync::kDevice) ::fsync(fd_);
  return ok();
}

}  // namespace tarnbeck::platform
