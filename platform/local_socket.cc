/*
 * Asks the kernel who is at the far end of a Unix domain socket, connects to one without waiting,
 * and looks at the file that names it. Callers keep owning the descriptors they pass; nothing here
 * closes one. The file checks use lstat, so a final link is judged as the link it is, and
 * set_owner goes through change_owner, which treats links the same way.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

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

std::error_code connect_local_socket(int fd, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fits_local_socket_address(path)) {
    return std::error_code(ENAMETOOLONG, std::system_category());
  }
  // The size check above leaves room for the closing NUL that + 1 copies: with a 108-byte sun_path
  // the longest path taken is 107 bytes.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::error_code(errno, std::system_category());
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::error_code(errno, std::system_category());
  }
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  // Saved now, because the fcntl that restores the flags may overwrite errno.
  const int error = result == 0 ? 0 : errno;
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags);
  return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

bool fits_local_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

Result<EntryFacts> entry_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error("look at " + path.string(), errno);
  // 022 is the write bit of group (020) and of others (002): mode 0755 gives false, 0775 gives
  // true.
  return EntryFacts{static_cast<Uid>(st.st_uid), S_ISDIR(st.st_mode), S_ISSOCK(st.st_mode),
                    (st.st_mode & 022) != 0};
}

Result<void> set_owner(const std::filesystem::path& path, Uid uid) {
  return change_owner(path, uid, static_cast<gid_t>(-1));
}

}  // namespace tarnbeck::platform
