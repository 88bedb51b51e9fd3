// OVERVIEW: the operating-system side of the agent's local socket (the named pipe's stand-in):
// who is on the other end of a connection, whether a path fits a socket address, and the
// kind and ownership of the socket file. The effective uid is machine_facts.h's.
//
// Everything here is a thin wrapper of one system call; no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/base/result.h"
#include "platform/machine_facts.h"

namespace tarnbeck::platform {

using Uid = uid_t;

// The user id of the process that connected the Unix domain socket |fd| (SO_PEERCRED, as it
// was at connect time). Errors: kIo with the system's errno.
Result<Uid> peer_uid(int fd);

// The process at the other end of the connected Unix domain socket |fd| (SO_PEERCRED): for a
// client, the process that made the listening socket, with its user id as it was then.
// Errors: kIo with the system's errno.
struct PeerProcess {
  std::uint32_t pid = 0;
  Uid uid = 0;
};
Result<PeerProcess> peer_process(int fd);

// Connects the stream socket |fd| to the Unix domain socket |path| without waiting for the
// listener: while its queue of pending connections is full the call fails at once with EAGAIN
// (a blocking connect would wait until the listener accepts, however long that takes). |fd|
// keeps its blocking mode. Returns the system's error, none on success (ENAMETOOLONG for a path
// that does not fit a socket address).
std::error_code connect_local_socket(int fd, const std::filesystem::path& path);

// True when |path| is short enough for a Unix domain socket address (sun_path with its NUL).
bool fits_local_socket_address(const std::filesystem::path& path);

// True when |path| names a socket (without following a final link).
bool is_socket_file(const std::filesystem::path& path);

// What |path| is, without following a final link: its owner, its kind, and whether accounts
// other than its owner may write into it (group or other write permission).
struct EntryFacts {
  Uid owner = 0;
  bool directory = false;
  bool socket = false;
  bool writable_by_others = false;
};
// Errors: kIo with the system's errno (ENOENT when nothing is there).
Result<EntryFacts> entry_facts(const std::filesystem::path& path);

// Makes |uid| the owner of |path| (without following a final link); the group stays.
// Errors: kIo with the system's errno (EPERM unless we run as root).
Result<void> set_owner(const std::filesystem::path& path, Uid uid);

}  // namespace tarnbeck::platform
