/*
 * Sets and reads a socket's buffer sizes through socket options, and reads the system's limit for
 * them from /proc/sys. A request that succeeds does not promise the size asked for, so a caller
 * that needs the real one reads it back with kept_socket_buffer.
 */
#include "platform/socket_buffers.h"

#include <sys/socket.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <string>

namespace tarnbeck::platform {
namespace {

int option_of(SocketBufferKind kind) {
  return kind == SocketBufferKind::kReceive ? SO_RCVBUF : SO_SNDBUF;
}

}  // namespace

std::error_code request_socket_buffer(int fd, SocketBufferKind kind, std::uint64_t bytes) {
  // The option takes an int: without this check 4294967297 would be cut down to 1 and quietly
  // accepted.
  if (bytes > static_cast<std::uint64_t>(INT_MAX))
    return std::make_error_code(std::errc::invalid_argument);
  const int value = static_cast<int>(bytes);
  if (setsockopt(fd, SOL_SOCKET, option_of(kind), &value, sizeof value) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

// A reported value of 131072 gives 65536, so the result can be compared with the number of bytes
// requested.
Result<std::uint64_t> kept_socket_buffer(int fd, SocketBufferKind kind) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option_of(kind), &value, &len) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return Error(Errc::kIo, ec.message(), ec);
  }
  if (value < 0) return Error(Errc::kIo, "negative socket buffer size");
  // The kernel reports twice what it keeps for the socket's data (see the header).
  return static_cast<std::uint64_t>(value) / 2;
}

std::optional<std::uint64_t> socket_buffer_ceiling(SocketBufferKind kind) {
  std::ifstream in(kind == SocketBufferKind::kReceive ? "/proc/sys/net/core/rmem_max"
                                                      : "/proc/sys/net/core/wmem_max");
  std::string text;
  // Reading one word drops the line's newline, which the check for a full match below would
  // refuse.
  if (!(in >> text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be a number that fits: "4096x" gives none rather than 4096.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tarnbeck::platform
