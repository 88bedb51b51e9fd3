// For the platform's tests: a TCP socket of this process bound to 127.0.0.1 on a port the system
// picks, not yet listening.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tarnbeck::platform {

struct BoundLoopbackSocket {
  int fd = -1;  // -1 when the socket could not be made or bound
  std::uint16_t port = 0;
};

inline BoundLoopbackSocket bind_loopback_tcp_socket() {
  BoundLoopbackSocket out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace tarnbeck::platform
