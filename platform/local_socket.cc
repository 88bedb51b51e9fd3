#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "core/base/error.h"

namespace tarnbeck::platform {

Result<Uid> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return io_error("peer credentials", errno);
  }
  return static_cast<Uid>(cred.uid);
}

Result<PeerProcess> peer_process(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return io_error("peer credentials", errno);
  }
  return PeerProcess{static_cast<std::uint32_t>(cred.pid), static_cast<Uid>(cred.uid)};
}

bool fits_local_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

Result<void> set_owner(const std::filesystem::path& path, Uid uid) {
  return change_owner(path, uid, static_cast<gid_t>(-1));
}

}  // namespace tarnbeck::platform
