/*
 * Keeps one inotify watch per directory and turns the kernel's records into notices for the
 * callback. create() starts a thread in run(), which sleeps on the inotify descriptor and on an
 * eventfd that the destructor writes to stop it. add_tree() runs on the caller's thread, through
 * watch_tree(), and on the watcher's thread, when handle_buffer() meets a new folder, so mu_
 * guards the map from watch descriptor to path. The callback is called with mu_ released.
 */
#include "platform/dir_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tarnbeck::platform {

namespace fs = std::filesystem;

namespace {

// The last two are flags for inotify_add_watch, not events: with them a link or a plain file is
// refused with ENOTDIR, which add_tree() takes as nothing to watch.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

std::string errno_text(int err) { return std::strerror(err); }

// The first match wins. A rename inside the tree comes as two records, IN_MOVED_FROM (kRemove) and
// IN_MOVED_TO (kCreate).
DirWatchEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return DirWatchEvent::Kind::kCreate;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) return DirWatchEvent::Kind::kRemove;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) return DirWatchEvent::Kind::kModify;
  if (mask & IN_ACCESS) return DirWatchEvent::Kind::kAccess;
  return DirWatchEvent::Kind::kOther;
}

}  // namespace

std::string_view dir_watch_kind_name(DirWatchEvent::Kind kind) {
  switch (kind) {
    case DirWatchEvent::Kind::kCreate:
      return "Create";
    case DirWatchEvent::Kind::kModify:
      return "Modify";
    case DirWatchEvent::Kind::kRemove:
      return "Remove";
    case DirWatchEvent::Kind::kAccess:
      return "Access";
    case DirWatchEvent::Kind::kAny:
      return "Any";
    case DirWatchEvent::Kind::kOther:
      return "Other";
  }
  return "Other";
}

Result<std::unique_ptr<DirWatcher>> DirWatcher::create(DirWatchCallback callback) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error(Errc::kIo, "inotify_init1: " + errno_text(err),
                 std::error_code(err, std::generic_category()));
  }
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(fd);
    return Error(Errc::kIo, "eventfd: " + errno_text(err),
                 std::error_code(err, std::generic_category()));
  }
  std::unique_ptr<DirWatcher> watcher(new DirWatcher(fd, stop_fd, std::move(callback)));
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

DirWatcher::DirWatcher(int fd, int stop_fd, DirWatchCallback callback)
    : fd_(fd), stop_fd_(stop_fd), callback_(std::move(callback)) {}

DirWatcher::~DirWatcher() {
  // run() does not read the eventfd, so it stays readable and ends the loop at the next poll even
  // if the thread is busy now. The descriptors are closed after the join because the thread uses
  // them until then.
  const std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

std::size_t DirWatcher::watch_count_for_testing() const {
  std::lock_guard lock(mu_);
  return dirs_.size();
}

Result<void> DirWatcher::watch_tree(const fs::path& root) {
  std::error_code ec;
  // add_tree() counts a missing directory as success, so a bad root has to be caught here.
  if (!fs::is_directory(root, ec)) {
    return Error(Errc::kNotFound, "not a directory: " + root.string());
  }
  return add_tree(root, true);
}

Result<void> DirWatcher::add_tree(const fs::path& dir, bool follow_root) {
  std::uint32_t mask = kEventMask;
  if (follow_root) mask &= ~static_cast<std::uint32_t>(IN_DONT_FOLLOW);
  // Watched before it is listed, so a folder created in between shows up in the listing, as an
  // event or both. Meeting it twice is harmless: inotify returns the same descriptor and the map
  // entry is written again.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    // A directory that vanished or turned into something else meanwhile is no loss.
    if (err == ENOENT || err == ENOTDIR || err == EACCES) return ok();
    return Error(Errc::kUnavailable, "cannot watch " + dir.string() + ": " + errno_text(err),
                 std::error_code(err, std::generic_category()));
  }
  {
    std::lock_guard lock(mu_);
    dirs_[wd] = dir;
  }
  std::optional<Error> first;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // Vanished or replaced meanwhile: nothing below it to watch.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return ok();
  // A step that fails also ends the walk: its error is looked at before the end is, so that the
  // folders a listing cut short did not give are known to be unwatched.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(status)) continue;
    // A failed branch does not stop its siblings: if a and b both fail, c is still tried and a's
    // error is returned.
    auto added = add_tree(it->path(), false);
    if (!added && !first) first = std::move(added).error();
  }
  if (ec) return Error(Errc::kIo, "cannot list " + dir.string() + ": " + ec.message(), ec);
  if (first) return std::move(*first);
  return ok();
}

void DirWatcher::run() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Drains the queue. The descriptor is non-blocking, so an empty queue ends the loop instead of
    // blocking in read, where stop_fd_ would go unseen.
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      handle_buffer(buffer, static_cast<std::size_t>(got));
    }
  }
}

void DirWatcher::handle_buffer(const char* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= size) {
    struct inotify_event header;
    std::memcpy(&header, data + offset, sizeof header);
    const char* name_ptr = data + offset + sizeof header;
    // Records vary in length: with a 16-byte header and len 16 the next starts 32 bytes on. len
    // includes the NUL padding that strnlen cuts off the name.
    offset += sizeof header + header.len;
    std::string name =
        header.len > 0 ? std::string(name_ptr, ::strnlen(name_ptr, header.len)) : std::string();
    // An overflow record has wd -1, which is not in dirs_, so it is handled before the lookup.
    if (header.mask & IN_Q_OVERFLOW) {
      DirWatchEvent event{DirWatchEvent::Kind::kOther, true, "event queue overflowed"};
      callback_(DirWatchNotice{std::move(event), std::nullopt});
      continue;
    }
    fs::path dir;
    {
      std::lock_guard lock(mu_);
      auto it = dirs_.find(header.wd);
      if (it == dirs_.end()) continue;
      dir = it->second;
      if (header.mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
    }
    // A directory created or moved in gets its own watches (and those of what it holds).
    if ((header.mask & IN_ISDIR) && (header.mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty()) {
      // Outside the locked block above, because add_tree() takes mu_ itself and std::mutex is not
      // recursive.
      auto added = add_tree(dir / name, false);
      if (!added) {
        DirWatchError error{added.error().message, true};
        callback_(DirWatchNotice{std::nullopt, std::move(error)});
      }
    }
    DirWatchEvent event{kind_of(header.mask), false, {}};
    callback_(DirWatchNotice{std::move(event), std::nullopt});
  }
}

}  // namespace tarnbeck::platform
