// OVERVIEW: the operating-system side of the agent's local socket: who is on the other end of
// a connection, who we are, and the ownership and kind of the socket file.
//
// Everything here is a thin wrapper of one system call; no state.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/result.h"

namespace tarnbeck::agent::pipe::platform {

using Uid = std::uint32_t;

// The effective user id of this process.
Uid effective_uid();

// The user id of the process that connected the Unix domain socket |fd| (SO_PEERCRED, as it
// was at connect time). Errors: kIo with the system's errno.
Result<Uid> peer_uid(int fd);

// True when |path| names a socket (without following a final link).
bool is_socket_file(const std::filesystem::path& path);

// Makes |uid| the owner of |path| (without following a final link); the group stays.
// Errors: kIo with the system's errno (EPERM unless we run as root).
Result<void> set_owner(const std::filesystem::path& path, Uid uid);

}  // namespace tarnbeck::agent::pipe::platform
