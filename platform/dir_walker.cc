#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/result.h"
#include "platform/folder_access.h"

namespace tarnbeck::platform {
namespace fs = std::filesystem;
namespace {

Error walk_error(const fs::path& path, int err) {
  Errc code = Errc::kIo;
  if (err == ENOENT || err == ENOTDIR) code = Errc::kNotFound;
  if (err == EACCES || err == EPERM) code = Errc::kPermission;
  return Error(code, path.string() + ": " + std::strerror(err),
               std::error_code(err, std::generic_category()));
}

WalkEntry::Type type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return WalkEntry::Type::kDirectory;
  if (S_ISREG(st.st_mode)) return WalkEntry::Type::kRegular;
  if (S_ISLNK(st.st_mode)) return WalkEntry::Type::kSymlink;
  return WalkEntry::Type::kOther;
}

void set_identity(WalkEntry& entry, const struct stat& st) {
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
}

// Reads every name of the directory open at |fd| (the handle itself stays open).
Result<std::vector<std::string>> list_names(int fd, const fs::path& path) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return walk_error(path, errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return walk_error(path, err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return walk_error(path, err);
      return names;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
}

Error not_readable(const fs::path& path) {
  return Error(Errc::kPermission, path.string() + ": " + std::string(kNotReadableByReader),
               std::error_code(EACCES, std::generic_category()));
}

// Whether |reader| (none: the agent itself) may read the file open as |fd| (a directory: read
// and search it).
bool reader_may_read_fd(const AccountAccess* reader, int fd) {
  if (reader == nullptr) return true;
  std::optional<AccessFacts> facts = access_facts_of_fd(fd);
  return facts && account_may(*reader, *facts, reading(*facts));
}

// The same for the entry |name| of the directory open as |dir_fd| (a link is never readable).
bool reader_may_read_at(const AccountAccess* reader, int dir_fd, const std::string& name) {
  if (reader == nullptr) return true;
  std::optional<AccessFacts> facts = access_facts_at(dir_fd, name);
  return facts && account_may(*reader, *facts, reading(*facts));
}

}  // namespace

bool is_not_readable_by_reader(const Error& error) {
  return error.code == Errc::kPermission && error.message.ends_with(kNotReadableByReader);
}

DirWalker::DirWalker(fs::path root, std::size_t max_open_dirs)
    : root_(std::move(root)), max_open_(max_open_dirs) {
  EP_CHECK(max_open_dirs >= 1);
}
DirWalker::DirWalker(DirWalker&&) noexcept = default;
DirWalker& DirWalker::operator=(DirWalker&&) noexcept = default;

DirWalker::~DirWalker() {
  for (auto& level : stack_) close_level(level);
}

void DirWalker::close_level(Level& level) {
  if (level.fd >= 0) ::close(std::exchange(level.fd, -1));
}

std::size_t DirWalker::open_handles_for_testing() const {
  std::size_t n = 0;
  for (const auto& level : stack_) n += level.fd >= 0 ? 1 : 0;
  return n;
}

void DirWalker::enforce_limit(std::size_t keep) {
  std::size_t open = open_handles_for_testing();
  for (std::size_t i = 0; i < stack_.size() && open > max_open_; ++i) {
    if (i != keep && stack_[i].fd >= 0) {
      close_level(stack_[i]);
      --open;
    }
  }
}

fs::path DirWalker::level_path(std::size_t index) const {
  return fs::path(path_.substr(0, stack_[index].path_length));
}

// The handle of level |index|, reopened from the nearest open ancestor when it was closed.
Result<int> DirWalker::level_fd(std::size_t index) {
  if (stack_[index].fd >= 0) return stack_[index].fd;
  std::size_t open = index;
  while (open > 0 && stack_[open].fd < 0) --open;
  std::size_t from = open;
  if (stack_[open].fd < 0) {
    // Not even the root is open: it comes first.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return walk_error(root_, errno);
    if (!reader_may_read_fd(reader_.get(), fd)) {
      ::close(fd);
      return not_readable(root_);
    }
    stack_[0].fd = fd;
    enforce_limit(0);
    from = 0;
  }
  for (std::size_t i = from + 1; i <= index; ++i) {
    Level& level = stack_[i];
    const int parent = stack_[i - 1].fd;
    int fd = ::openat(parent, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return walk_error(level_path(i), errno);
    // Reopened by name: what is there now must still be a directory the reader could read.
    if (!reader_may_read_fd(reader_.get(), fd)) {
      ::close(fd);
      return not_readable(level_path(i));
    }
    level.fd = fd;
    enforce_limit(i);
  }
  return stack_[index].fd;
}

void DirWalker::pop_level() {
  Level done = std::move(stack_.back());
  stack_.pop_back();
  if (!stack_.empty() && stack_.back().fd < 0 && done.fd >= 0) {
    Level& parent = stack_.back();
    int up = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    // Only the folder that was entered will do, and only while the reader could still read it;
    // otherwise level_fd reopens it by name and judges what it finds there.
    if (up >= 0 && ::fstat(up, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == parent.device &&
        static_cast<std::uint64_t>(st.st_ino) == parent.inode &&
        reader_may_read_fd(reader_.get(), up)) {
      parent.fd = std::exchange(up, -1);
    }
    if (up >= 0) ::close(up);
  }
  close_level(done);
  if (!stack_.empty()) path_.resize(stack_.back().path_length);
}

Result<std::optional<WalkEntry>> DirWalker::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return walk_error(root_, errno);
    WalkEntry entry{root_, type_of(st),
                    S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, 0};
    set_identity(entry, st);
    if (entry.type == WalkEntry::Type::kDirectory) {
      int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return walk_error(root_, errno);
      if (!reader_may_read_fd(reader_.get(), fd)) {
        ::close(fd);
        return not_readable(root_);
      }
      struct stat opened {};
      if (::fstat(fd, &opened) != 0) {
        const int err = errno;
        ::close(fd);
        return walk_error(root_, err);
      }
      auto names = list_names(fd, root_);
      if (!names) {
        ::close(fd);
        return std::move(names).error();
      }
      path_ = root_.native();
      stack_.push_back(Level{std::string(), path_.size(), fd,
                             static_cast<std::uint64_t>(opened.st_dev),
                             static_cast<std::uint64_t>(opened.st_ino), std::move(*names), 0});
    } else if (reader_) {
      int fd = ::open(root_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return walk_error(root_, errno);
      const bool readable = reader_may_read_fd(reader_.get(), fd);
      ::close(fd);
      if (!readable) return not_readable(root_);
    }
    return std::optional<WalkEntry>(std::move(entry));
  }
  while (!stack_.empty()) {
    std::size_t top = stack_.size() - 1;
    if (stack_[top].next >= stack_[top].names.size()) {
      pop_level();
      continue;
    }
    std::string name = stack_[top].names[stack_[top].next++];
    // The entry's path: the deepest level's path joined with its name, as a path join does.
    std::string joined = path_;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    fs::path path(joined);
    EP_ASSIGN_OR_RETURN(int fd, level_fd(top));
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return walk_error(path, errno);
    }
    WalkEntry entry{path, type_of(st),
                    S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
                    stack_.size()};
    set_identity(entry, st);
    // What the reader could not read is left out, or for a send or a scan ends the walk (a
    // link is reported as a link; a special file, which no send takes, is left out, or for a
    // send reported as what it is, to be skipped with the others).
    const bool file_like =
        entry.type == WalkEntry::Type::kRegular || entry.type == WalkEntry::Type::kOther;
    const bool fails = unreadable_ != UnreadableEntry::kLeaveOut;
    if (file_like && !reader_may_read_at(reader_.get(), fd, name)) {
      if (entry.type == WalkEntry::Type::kRegular && fails) return not_readable(path);
      if (unreadable_ == UnreadableEntry::kFailReportingSpecial) {
        return std::optional<WalkEntry>(std::move(entry));
      }
      continue;
    }
    if (entry.type == WalkEntry::Type::kDirectory) {
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Swapped for a link (ELOOP/ENOTDIR) after the stat: report it as what it now is.
        if (errno == ELOOP || errno == ENOTDIR) {
          entry.type = WalkEntry::Type::kSymlink;
          return std::optional<WalkEntry>(std::move(entry));
        }
        if (errno == ENOENT) continue;  // removed since it was examined
        return walk_error(path, errno);
      }
      if (!reader_may_read_fd(reader_.get(), child)) {
        ::close(child);
        if (fails) return not_readable(path);
        continue;
      }
      struct stat opened {};
      if (::fstat(child, &opened) != 0) {
        const int err = errno;
        ::close(child);
        return walk_error(path, err);
      }
      auto names = list_names(child, path);
      if (!names) {
        ::close(child);
        return std::move(names).error();
      }
      path_ = std::move(joined);
      stack_.push_back(Level{name, path_.size(), child, static_cast<std::uint64_t>(opened.st_dev),
                             static_cast<std::uint64_t>(opened.st_ino), std::move(*names), 0});
      enforce_limit(stack_.size() - 1);
    }
    return std::optional<WalkEntry>(std::move(entry));
  }
  return std::optional<WalkEntry>();
}

}  // namespace tarnbeck::platform
