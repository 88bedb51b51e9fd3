/*
 * Creates folders and sets their owner and mode without following a link at the last component.
 * The functions that change an existing folder open it once and then check and change it through
 * that descriptor, so both steps concern the same folder even if its name is moved meanwhile.
 * make_own_directory first creates the folder if needed; restrict_directory and
 * share_directory_with_group need one that exists.
 */
#include "platform/owned_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnbeck::platform {
namespace fs = std::filesystem;

Result<void> make_directory_no_follow(const fs::path& dir, mode_t mode) {
  const fs::path parent = dir.parent_path();
  // The parent is empty for a bare name such as "data", which is made in the working directory.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error("create directory " + parent.string(), ec);
  }
  // mkdir applies the umask to mode, and a folder already there keeps its own; make_own_directory
  // corrects both cases afterwards.
  if (::mkdir(dir.c_str(), mode) == 0) return ok();
  if (errno != EEXIST) return io_error("create directory " + dir.string(), errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return io_error("create directory " + dir.string(), errno);
  // lstat shows a link as a link, so one that leads to a folder is refused too.
  if (S_ISLNK(st.st_mode)) return io_error("create directory " + dir.string(), ELOOP);
  if (!S_ISDIR(st.st_mode)) return io_error("create directory " + dir.string(), ENOTDIR);
  return ok();
}

Result<void> make_own_directory(const fs::path& dir, mode_t mode) {
  EP_TRY(make_directory_no_follow(dir, mode));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error("open directory " + dir.string(), errno);
  auto fail = [&](const std::string& what) {
    // Taken first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return io_error(what + " " + dir.string(), err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  // The owner is checked before the mode is touched: run as root, fchmod would succeed on another
  // account's folder.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(Errc::kPermission, "the folder " + dir.string() +
                                        " belongs to another account (uid " +
                                        std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return fail("chmod");
  ::close(fd);
  return ok();
}

bool is_private_directory(const fs::path& dir) {
  struct stat st {};
  // 077 covers all rights of group and others: 0700 passes, 0750 does not. A failed stat reads as
  // false.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

Result<void> restrict_directory(const fs::path& dir, uid_t owner, mode_t mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error("open directory " + dir.string(), errno);
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    return io_error(what + " " + dir.string(), err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  // Skipped when the owner is already right, so no privilege is needed then; a group of -1 stays
  // unchanged.
  if (st.st_uid != owner && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) return fail("chown");
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  ::close(fd);
  return ok();
}

Result<void> share_directory_with_group(const fs::path& dir, uid_t owner, gid_t group,
                                        mode_t mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error("open directory " + dir.string(), errno);
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    return io_error(what + " " + dir.string(), err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  if ((st.st_uid != owner || st.st_gid != group) && ::fchown(fd, owner, group) != 0) {
    return fail("chown");
  }
  // After the owner change, which clears the set-group-id bit.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  ::close(fd);
  return ok();
}

}  // namespace tarnbeck::platform
