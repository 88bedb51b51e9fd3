// OVERVIEW: the kernel buffer sizes of a socket (SO_RCVBUF / SO_SNDBUF), asked for and read back
// in the same unit.
//
// Linux never refuses a size: an unprivileged request above the ceiling net.core.rmem_max
// (receive) or net.core.wmem_max (send) is cut to that ceiling, and what the kernel keeps is
// twice the (cut) request, the second half being room for its own bookkeeping. getsockopt
// reports that doubled figure; kept_socket_buffer halves it, so a request of N that the system
// granted in full reads back as N, and one cut to the ceiling reads back as the ceiling.
//
// Functions of a socket's native handle; safe on any thread (the kernel serialises them).
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "core/base/result.h"

namespace tarnbeck::platform {

enum class SocketBufferKind : std::uint8_t { kReceive, kSend };

// Asks for a |kind| buffer of |bytes| on |fd|. Errors: setsockopt's (EINVAL for a size beyond
// the system's integer range, EBADF, ENOTSOCK).
std::error_code request_socket_buffer(int fd, SocketBufferKind kind, std::uint64_t bytes);

// The size the system kept, in the unit of request_socket_buffer. Errors: kIo with
// getsockopt's error.
Result<std::uint64_t> kept_socket_buffer(int fd, SocketBufferKind kind);

// The ceiling for unprivileged requests: net.core.rmem_max or net.core.wmem_max, from
// /proc/sys; none when it cannot be read.
std::optional<std::uint64_t> socket_buffer_ceiling(SocketBufferKind kind);

}  // namespace tarnbeck::platform
