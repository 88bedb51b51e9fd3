/*
 * Asks the kernel who runs this process and who is at the far end of a socket, and inspects or
 * re-owns a path.
 */
#include "apps/endpoint/agent/pipe/platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/error.h"

namespace tarnbeck::agent::pipe::platform {


Uid effective_uid() { return static_cast<Uid>(::geteuid()); }

Result<Uid> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return io_error("peer credentials", errno);
  }
  return static_cast<Uid>(cred.uid);
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  // A missing path and a failed lstat both read as false, so false does not prove that nothing is
  // there.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

Result<void> set_owner(const std::filesystem::path& path, Uid uid) {
  // A gid of -1 leaves the group unchanged.
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return io_error("chown " + path.string(), errno);
  }
  return ok();
}

}  // namespace tarnbeck::agent::pipe::platform
