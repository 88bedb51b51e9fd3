// OVERVIEW: the account at the other end of a TCP connection made on this machine. Every account
// reaches 127.0.0.1, so a loopback address says nothing about who connected; the kernel knows
// the uid of the socket at the far end, found by the connection's four addresses and ports.
//
//   const TcpPeer peer = tcp_peer(ends);   // this account or another local one, or another machine
//
// tcp_peer() is the one answer callers act on: a local account with its uid, a local account
// that cannot be told (refuse it what only an account may have), another machine, or a
// connection already gone. A far end that the kernel does not name but whose address is one of
// this machine's own (or loopback, or which reached a loopback address) is a local account,
// never another machine.
//
// The lookup asks the kernel's socket diagnostics (netlink sock_diag, INET_DIAG). The far socket
// may be of either family: an IPv6 socket connected to an IPv4-mapped address (::ffff:127.0.0.1)
// reaches an IPv4 listener, and an IPv4 client reaches a dual-stack IPv6 listener. Any account
// may bind its socket to a device (SO_BINDTODEVICE), and the kernel's exact query finds such a
// socket only when asked with that device's index: a far end the exact query does not find is
// looked for once more by its ports among the sockets of every device (one listing of each
// family, filtered by the kernel), so a lookup costs the same however many interfaces the
// machine has. Whether the diagnostics work is learnt once, from the listening socket the
// connection reached (which is always there). Where they work, a connection whose ends neither
// query finds is gone (its client reset it); where they do not, the lookup reads
// /proc/net/tcp and /proc/net/tcp6, which every account may read, a few times a second at
// most: a lookup that comes between two reads waits for the next one. Only a socket that a
// process still holds has an account: one already closed (an orphan, or the short form the
// kernel keeps in TIME_WAIT, which it reports as uid 0) is on this machine but names no account.
//
// A server that accepted the connection hands its own socket to the lookup (TcpPeerLookup): the
// socket's state tells whether the connection is still there, without asking the kernel's
// tables, and it is looked at again once the far end was found. A connection reset before its
// lookup ends is gone: its addresses and ports may already be those of a newer connection (a
// client may connect again from the same port at once), whose socket names someone else.
//
// State: the learnt fact, the table reads, and this machine's addresses (listed anew only after
// the kernel announced a change of an address or an interface). Thread-safe; each step makes a
// few netlink round trips, which the kernel answers at once, or reads the tables whole: callers
// on an event loop run every step on another thread and wait between steps off it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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
    kGone,       // neither end is here any more (told only by TCP diagnostics): reset or closed
    kUnknown,    // neither the kernel's diagnostics nor the tables could tell
  };
  Where where = Where::kUnknown;
  uid_t uid = 0;  // when kHeld
};

// Who is at the far end of a connection, as a server acts on it.
struct TcpPeer {
  enum class Who : std::uint8_t {
    kAccount,         // a local account: |uid|
    kUnknownAccount,  // a local account that cannot be told (a closed socket, a failed lookup)
    kOtherMachine,    // another machine (or another network namespace)
    kGone,            // the connection is already gone: nothing to answer
  };
  Who who = Who::kUnknownAccount;
  uid_t uid = 0;  // when kAccount
  bool operator==(const TcpPeer&) const = default;
};

// The lookup: the kernel's record of the far socket (tcp_peer_owner()) judged with this
// machine's addresses (local_ip_addresses()). Blocks while it waits for a read of the tables.
TcpPeer tcp_peer(const TcpConnectionEnds& ends);

// One lookup made in steps, for a caller that holds no thread while the answer waits for the
// next read of the socket tables:
//
//   TcpPeerLookup lookup(ends, accepted_fd);
//   std::optional<TcpPeer> who;
//   while (!(who = lookup.step())) wait_until(lookup.next_step());   // each step on a worker
//
// |own_socket|, when given (>= 0), is the accepting end of the connection; the lookup keeps a
// handle of its own on it, so the caller may close its socket meanwhile. A connection whose own
// end is reset or closed, before the far end is looked for or once it was found, is kGone; when
// no handle could be had (the process has no descriptor left) the answer is kUnknown. Without
// a socket the kernel is asked for that end as well. One thread at a time.
class TcpPeerLookup {
 public:
  explicit TcpPeerLookup(const TcpConnectionEnds& ends, int own_socket = -1);
  ~TcpPeerLookup();
  TcpPeerLookup(const TcpPeerLookup&) = delete;
  TcpPeerLookup& operator=(const TcpPeerLookup&) = delete;

  // The answer, or none when it waits for a read of the tables that may not begin before
  // next_step(): call again then.
  std::optional<TcpPeer> step();
  // The same step giving the kernel's record of the far socket, unjudged.
  std::optional<TcpPeerOwner> owner_step();

  std::chrono::steady_clock::time_point next_step() const { return next_step_; }

 private:
  // The record the kernel's diagnostics give, or none when only the tables can tell.
  std::optional<TcpPeerOwner> kernel_owner();

  TcpConnectionEnds ends_;
  bool wants_own_socket_ = false;  // a socket was given
  int own_ = -1;                   // the lookup's handle on it
  std::uint64_t ticket_ = 0;       // once the tables are needed: the place among their readers
  std::chrono::steady_clock::time_point next_step_{};
};

// The judgement alone, for a given record of the far socket and the machine's own addresses
// (4 or 16 bytes each, as local_ip_addresses() gives them).
TcpPeer tcp_peer(const TcpConnectionEnds& ends, const TcpPeerOwner& far,
                 const std::vector<std::vector<std::uint8_t>>& own_addresses);

// The socket on this machine whose own end is |ends|' peer end and whose far end is |ends|'
// local end: whether it is here, and its uid while a process holds it. Blocks while it waits for
// a read of the tables.
TcpPeerOwner tcp_peer_owner(const TcpConnectionEnds& ends);

// True when the kernel's TCP diagnostics answer here, learnt from the listening socket that
// |ends|' local end belongs to (once they answered, without asking again).
bool tcp_diagnostics_work(const TcpConnectionEnds& ends);

// True when the connection of the TCP socket |fd| was already reset or closed by the kernel
// (its state is CLOSE), as a client that resets at once leaves it; false while it is open, also
// when the peer only ended its sending half.
bool tcp_connection_closed(int fd);

// The uid of tcp_peer_owner() when a process holds the far socket; none otherwise.
std::optional<uid_t> tcp_peer_uid(const TcpConnectionEnds& ends);

// The answer of the /proc tables alone, which tcp_peer_owner() reads only without TCP
// diagnostics (a few times a second at most), and tests (at once). Never kElsewhere nor kGone: a
// table read while sockets come and go can miss a row. Lookups made at once share one read of
// the tables; a call blocks while it waits for it.
TcpPeerOwner tcp_peer_owner_from_tables(const TcpConnectionEnds& ends);

// IPv4 |ends| as the IPv6 table names them (::ffff:a.b.c.d); any other |ends| unchanged.
TcpConnectionEnds v4_mapped_ends(const TcpConnectionEnds& ends);

// The same answer from the text of /proc/net/tcp (|ends.v6| false) or /proc/net/tcp6 (true),
// for the fallback and for tests: the row whose local end is the peer and whose remote end is
// the local end, with a socket inode (0 means no process holds it).
std::optional<uid_t> tcp_peer_uid_from_table(std::string_view table_text,
                                             const TcpConnectionEnds& ends);

}  // namespace tarnbeck::platform
