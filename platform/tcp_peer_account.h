// OVERVIEW: the account at the other end of a TCP connection made on this machine. Every account
// reaches 127.0.0.1, so a loopback address says nothing about who connected; the kernel knows
// the uid of the socket at the far end, found by the connection's four addresses and ports.
//
// The lookup asks the kernel's socket diagnostics (netlink sock_diag, one exact INET_DIAG query)
// and falls back to reading /proc/net/tcp or /proc/net/tcp6, which every account may read. Only
// a socket that a process still holds counts: one already closed (an orphan, or the short form
// the kernel keeps in TIME_WAIT, which it reports as uid 0) gives no account.
//
// No state; thread-safe; each call makes one netlink round trip (the fallback reads one file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/machine_facts.h"

namespace tarnbeck::platform {

// One TCP connection as the accepting side sees it. IPv4 addresses use the first 4 bytes of
// |local_address| and |peer_address| (network order); IPv6 all 16. An IPv4-mapped IPv6
// connection is given as IPv4.
struct TcpConnectionEnds {
  bool v6 = false;
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> peer_address{};
  std::uint16_t peer_port = 0;
};

// The uid of the socket on this machine whose own end is |ends|' peer end and whose far end is
// |ends|' local end, while a process holds it. None when there is no such socket here (the peer
// is on another machine or in another network namespace, or it has closed its socket) or when
// neither the netlink query nor the /proc tables could be read.
std::optional<uid_t> tcp_peer_uid(const TcpConnectionEnds& ends);

// The same answer from the text of /proc/net/tcp (|ends.v6| false) or /proc/net/tcp6 (true),
// for the fallback and for tests: the row whose local end is the peer and whose remote end is
// the local end, with a socket inode (0 means no process holds it).
std::optional<uid_t> tcp_peer_uid_from_table(std::string_view table_text,
                                             const TcpConnectionEnds& ends);

}  // namespace tarnbeck::platform
