// OVERVIEW: the account at the other end of a TCP connection made on this machine. Every account
// reaches 127.0.0.1, so a loopback address says nothing about who connected; the kernel knows
// the uid of the socket at the far end, found by the connection's four addresses and ports.
//
// The lookup asks the kernel's socket diagnostics (netlink sock_diag, one exact INET_DIAG query).
// The far socket may be of either family: an IPv6 socket connected to an IPv4-mapped address
// (::ffff:127.0.0.1) reaches an IPv4 listener, and an IPv4 client reaches a dual-stack IPv6
// listener. When the kernel has no such socket, a second query for the connection's own end
// tells whether its answer can be trusted (it finds our own socket when TCP diagnostics work);
// only a kernel without them makes the lookup read /proc/net/tcp and /proc/net/tcp6, which every
// account may read. Only a socket that a process still holds has an account: one already closed
// (an orphan, or the short form the kernel keeps in TIME_WAIT, which it reports as uid 0) is on
// this machine but names no account.
//
// No state; thread-safe; each call makes one or two netlink round trips, which the kernel
// answers at once. The table fallback reads whole files: callers on an event loop run it on
// another thread.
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

// Where the socket at the far end of a connection is, as this machine's socket table tells.
struct TcpPeerOwner {
  enum class Where : std::uint8_t {
    kHeld,       // in this network namespace, held by a process: |uid| is its account
    kNotHeld,    // in this network namespace, but closed or in TIME_WAIT: no account
    kElsewhere,  // not in this network namespace: another machine, or another namespace
    kUnknown,    // neither the kernel's diagnostics nor the tables could tell
  };
  Where where = Where::kUnknown;
  uid_t uid = 0;  // when kHeld
};

// The socket on this machine whose own end is |ends|' peer end and whose far end is |ends|'
// local end: whether it is here, and its uid while a process holds it.
TcpPeerOwner tcp_peer_owner(const TcpConnectionEnds& ends);

// The uid of tcp_peer_owner() when a process holds the far socket; none otherwise.
std::optional<uid_t> tcp_peer_uid(const TcpConnectionEnds& ends);

// The answer of the /proc tables alone, which tcp_peer_owner() reads only without TCP
// diagnostics (and tests). Never kElsewhere: a table read while sockets come and go can miss a
// row. Lookups made at once share one read of the tables; a call blocks while it waits for it.
TcpPeerOwner tcp_peer_owner_from_tables(const TcpConnectionEnds& ends);

// IPv4 |ends| as the IPv6 table names them (::ffff:a.b.c.d); any other |ends| unchanged.
TcpConnectionEnds v4_mapped_ends(const TcpConnectionEnds& ends);

// The same answer from the text of /proc/net/tcp (|ends.v6| false) or /proc/net/tcp6 (true),
// for the fallback and for tests: the row whose local end is the peer and whose remote end is
// the local end, with a socket inode (0 means no process holds it).
std::optional<uid_t> tcp_peer_uid_from_table(std::string_view table_text,
                                             const TcpConnectionEnds& ends);

}  // namespace tarnbeck::platform
