// OVERVIEW: which process serves a port of this machine's loopback address, as the kernel's TCP
// socket tables (/proc/net/tcp, /proc/net/tcp6) and the socket links below /proc/<pid>/fd tell.
// A program that holds the port cannot pretend to be another process here.
//
//   if (loopback_port_held_by(port, pid, uid)) ... // the server on 127.0.0.1:port is |pid|'s
//
// No state; thread-safe. Each call reads the two tables and one process's descriptor links.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnbeck::platform {

// A socket listening on a port that a connection to 127.0.0.1 reaches: bound to 127.0.0.1 or to
// every address (0.0.0.0; in the IPv6 table :: and ::ffff:127.0.0.1).
struct LoopbackListener {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // the socket's owner
  bool operator==(const LoopbackListener&) const = default;
};

// The loopback listeners of |port| in the text of /proc/net/tcp (|v6| false) or /proc/net/tcp6.
// Rows without an inode (no process holds them) are left out.
std::vector<LoopbackListener> loopback_listeners_of(std::string_view table_text, bool v6,
                                                    std::uint16_t port);

// True when some socket listens for 127.0.0.1:|port| and every such socket is one process |pid|
// holds open. When |pid|'s descriptors cannot be read (the process of another account), each
// such socket's owner must be |uid| instead: no other account can own a socket of |uid|'s.
// False when the tables cannot be read.
bool loopback_port_held_by(std::uint16_t port, std::uint32_t pid, std::uint32_t uid);

}  // namespace tarnbeck::platform
