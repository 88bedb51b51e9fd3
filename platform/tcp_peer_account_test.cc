#include "platform/tcp_peer_account.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarnbeck::platform {

// Failures name the answer.
void PrintTo(const TcpPeer& peer, std::ostream* os) {
  static constexpr const char* kWho[] = {"account", "unknown account", "other machine", "gone"};
  *os << kWho[static_cast<int>(peer.who)];
  if (peer.who == TcpPeer::Who::kAccount) *os << " " << peer.uid;
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A listening socket on the loopback address of |family|, port 0.
int listen_loopback(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void copy_end(const sockaddr_storage& s, std::array<std::uint8_t, 16>& address,
              std::uint16_t& port) {
  if (s.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    std::memcpy(address.data(), &a->sin_addr, 4);
    port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    std::memcpy(address.data(), &a->sin6_addr, 16);
    port = ntohs(a->sin6_port);
  }
}

// The tables' answer, read again while a row slipped between the pieces the kernel prints the
// table in (other sockets of the machine come and go meanwhile).
TcpPeerOwner owner_from_tables_settled(const TcpConnectionEnds& ends) {
  TcpPeerOwner owner;
  for (int i = 0; i < 50 && owner.where == TcpPeerOwner::Where::kUnknown; ++i) {
    owner = tcp_peer_owner_from_tables(ends);
  }
  return owner;
}

// The ends of an accepted connection as the server sees them.
TcpConnectionEnds ends_of(int accepted) {
  sockaddr_storage local{}, peer{};
  socklen_t l1 = sizeof local, l2 = sizeof peer;
  EXPECT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &l1), 0);
  EXPECT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &l2), 0);
  TcpConnectionEnds ends;
  ends.v6 = local.ss_family == AF_INET6;
  copy_end(local, ends.local_address, ends.local_port);
  copy_end(peer, ends.peer_address, ends.peer_port);
  return ends;
}

TEST(TcpPeerAccountTest, OwnConnectionOnBothLoopbacksAndNothingOnceTheClientCloses) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Fd listener(listen_loopback(family));
    if (listener.fd < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener.fd, 0);
    Fd client(connect_to(listener.fd));
    ASSERT_GE(client.fd, 0);
    Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    const TcpConnectionEnds ends = ends_of(accepted.fd);
    EXPECT_EQ(tcp_peer_uid(ends), ::geteuid());
    // The tables, which a kernel without TCP diagnostics leaves, give the same answer, also to
    // many lookups at once (which share their reads).
    {
      std::vector<std::thread> lookups;
      std::atomic<int> right{0};
      for (int i = 0; i < 8; ++i) {
        lookups.emplace_back([&] {
          for (int j = 0; j < 10; ++j) {
            const TcpPeerOwner owner = owner_from_tables_settled(ends);
            if (owner.where == TcpPeerOwner::Where::kHeld && owner.uid == ::geteuid()) ++right;
          }
        });
      }
      for (auto& t : lookups) t.join();
      EXPECT_EQ(right.load(), 80);
    }

    // A connection that no socket has, not even at our end, is gone; only a kernel without
    // TCP diagnostics cannot tell.
    TcpConnectionEnds elsewhere = ends;
    elsewhere.peer_port = static_cast<std::uint16_t>(ends.peer_port ^ 1);
    EXPECT_EQ(tcp_peer_uid(elsewhere), std::nullopt);
    EXPECT_EQ(tcp_peer_owner(elsewhere).where, tcp_diagnostics_work(ends)
                                                   ? TcpPeerOwner::Where::kGone
                                                   : TcpPeerOwner::Where::kUnknown);

    // A closed client socket (an orphan the kernel reports as root's) is here but names no
    // account.
    client.reset();
    EXPECT_EQ(tcp_peer_uid(ends), std::nullopt);
    EXPECT_EQ(tcp_peer_owner(ends).where, TcpPeerOwner::Where::kNotHeld);
    EXPECT_EQ(owner_from_tables_settled(ends).where, TcpPeerOwner::Where::kNotHeld);
  }
}

// The ends as the web server hands them over: an IPv4-mapped connection as IPv4.
TcpConnectionEnds unmapped(TcpConnectionEnds ends) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ends.v6 || std::memcmp(ends.local_address.data(), kPrefix, 12) != 0) return ends;
  ends.v6 = false;
  for (auto* address : {&ends.local_address, &ends.peer_address}) {
    std::array<std::uint8_t, 16> v4{};
    std::memcpy(v4.data(), address->data() + 12, 4);
    *address = v4;
  }
  return ends;
}

// A client on an IPv6 socket that dials ::ffff:127.0.0.1 reaches an IPv4 listener, and an IPv4
// client reaches a dual-stack IPv6 listener: either way the far socket is found.
TEST(TcpPeerAccountTest, IpV4MappedConnectionsOfEitherSideGiveTheAccount) {
  struct Case {
    const char* name;
    int listener_family;
    int client_family;
  };
  for (const Case& c : {Case{"IPv6 client, IPv4 listener", AF_INET, AF_INET6},
                        Case{"IPv4 client, dual-stack listener", AF_INET6, AF_INET}}) {
    SCOPED_TRACE(c.name);
    Fd listener(::socket(c.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.fd, 0);
    sockaddr_storage bound{};
    socklen_t bound_length = 0;
    if (c.listener_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&bound);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_length = sizeof *a;
    } else {
      const int off = 0;
      ASSERT_EQ(::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
      auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      bound_length = sizeof *a;
    }
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), bound_length) != 0 ||
        ::listen(listener.fd, 8) != 0) {
      GTEST_SKIP() << "no listener of this family here";
    }
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::uint16_t port =
        ntohs(c.listener_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    Fd client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.fd, 0);
    sockaddr_storage target{};
    socklen_t target_length = 0;
    if (c.client_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&target);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr), 1);
      a->sin6_port = htons(port);
      target_length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&target);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      target_length = sizeof *a;
    }
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&target), target_length), 0)
        << std::strerror(errno);
    Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    const TcpConnectionEnds ends = unmapped(ends_of(accepted.fd));
    ASSERT_FALSE(ends.v6);
    EXPECT_EQ(tcp_peer_uid(ends), ::geteuid());
    for (const TcpPeerOwner& owner : {tcp_peer_owner(ends), owner_from_tables_settled(ends)}) {
      EXPECT_EQ(owner.where, TcpPeerOwner::Where::kHeld);
      EXPECT_EQ(owner.uid, ::geteuid());
    }
  }
}

TEST(TcpPeerAccountTest, AnotherAccountsConnectionGivesItsUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  constexpr uid_t kOther = 65534;
  Fd listener(listen_loopback(AF_INET));
  ASSERT_GE(listener.fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(2);
    }
    const int fd = connect_to(listener.fd);
    if (fd < 0) ::_exit(3);
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    // Holds the socket until the test closes the connection.
    (void)::read(fd, &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(tcp_peer_uid(ends_of(accepted.fd)), kOther);
  accepted.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Steps |lookup| until it answers, waiting between steps as a caller off the thread would.
TcpPeer answer_of(TcpPeerLookup& lookup) {
  for (;;) {
    if (std::optional<TcpPeer> who = lookup.step()) return *who;
    std::this_thread::sleep_until(lookup.next_step());
  }
}

// The address a client of |c| dials: 127.0.0.1, ::ffff:127.0.0.1 from an IPv6 socket, or ::1.
enum class Dial { kIpv4, kMapped, kIpv6 };

// The client's socket bound to a device (SO_BINDTODEVICE, which any account may set): the
// kernel's exact query finds such a socket only when asked with that device's index, and the
// lookup finds it among the sockets of every device, in either family.
TEST(TcpPeerAccountTest, AClientBoundToADeviceIsStillItsAccount) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    bool other_account;
    const char* device;  // none: unbound
    Dial dial;
  };
  for (const Case& c :
       {Case{"own, bound to lo", false, "lo", Dial::kIpv4},
        Case{"own, unbound", false, nullptr, Dial::kIpv4},
        Case{"another account, bound to lo", true, "lo", Dial::kIpv4},
        Case{"another account, IPv6 socket bound to lo, mapped", true, "lo", Dial::kMapped},
        Case{"another account, bound to lo, ::1", true, "lo", Dial::kIpv6}}) {
    SCOPED_TRACE(c.name);
    if (c.other_account && ::geteuid() != 0) {
      std::printf("skipped %s: needs root to connect as another account\n", c.name);
      continue;
    }
    // A dual-stack listener takes both families.
    Fd listener(listen_loopback(c.dial == Dial::kIpv6 ? AF_INET6 : AF_INET));
    if (listener.fd < 0 && c.dial == Dial::kIpv6) {
      std::printf("skipped %s: no IPv6 loopback here\n", c.name);
      continue;
    }
    ASSERT_GE(listener.fd, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      if (c.other_account &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
           ::setresuid(kOther, kOther, kOther) != 0)) {
        ::_exit(2);
      }
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::_exit(3);
      }
      sockaddr_storage target = bound;
      if (c.dial == Dial::kMapped) {
        const std::uint16_t port = reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
        auto* a = reinterpret_cast<sockaddr_in6*>(&target);
        *a = sockaddr_in6{};
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        if (::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr) != 1) ::_exit(3);
        length = sizeof *a;
      }
      const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(3);
      if (c.device != nullptr && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, c.device,
                                              static_cast<socklen_t>(std::strlen(c.device))) != 0) {
        ::_exit(errno == EPERM ? 5 : 3);
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) ::_exit(3);
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      // Holds the socket until the test closes the connection.
      (void)::read(fd, &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (connected) {
      Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(accepted.fd, 0);
      const TcpConnectionEnds ends = unmapped(ends_of(accepted.fd));
      const uid_t want = c.other_account ? kOther : ::geteuid();
      EXPECT_EQ(tcp_peer_uid(ends), want);
      EXPECT_EQ(tcp_peer(ends), (TcpPeer{TcpPeer::Who::kAccount, want}));
      TcpPeerLookup lookup(ends, accepted.fd);
      EXPECT_EQ(answer_of(lookup), (TcpPeer{TcpPeer::Who::kAccount, want}));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 5) {
      std::printf("skipped %s: this kernel lets no account but root bind to a device\n", c.name);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Another account's client connects, resets its connection, and a client of this account
// connects at once from the same port: the new connection has the reset one's addresses and
// ports, so by those alone the reset connection is this account's. The lookup handed the reset
// connection's own socket finds it gone; the new connection is still this account's.
TEST(TcpPeerAccountTest, AConnectionResetBeforeItsLookupIsNotTheNextOneOnItsPorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  constexpr uid_t kOther = 65534;
  Fd listener(listen_loopback(AF_INET));
  ASSERT_GE(listener.fd, 0);
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(2);
    }
    // From a port no other socket is bound to (an ephemeral port of a connection may be shared
    // with sockets of earlier connections elsewhere, which a bind to it would meet).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in to{};
    socklen_t length = sizeof to;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&to), &length) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
      ::_exit(3);
    }
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    // Resets the connection when told.
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    const linger abort{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) ::_exit(3);
    ::close(fd);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Fd reset(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(reset.fd, 0);
  const TcpConnectionEnds ends = ends_of(reset.fd);
  EXPECT_EQ(tcp_peer(ends), (TcpPeer{TcpPeer::Who::kAccount, kOther}));
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The reset has arrived once reading the accepted socket fails.
  EXPECT_EQ(::read(reset.fd, &byte, 1), -1);

  // This account, from the same address and port to the same listener.
  Fd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(again.fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(again.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::memcpy(&from.sin_addr, ends.peer_address.data(), 4);
  from.sin_port = htons(ends.peer_port);
  ASSERT_EQ(::bind(again.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0)
      << std::strerror(errno);
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&to), &length), 0);
  ASSERT_EQ(::connect(again.fd, reinterpret_cast<sockaddr*>(&to), length), 0)
      << std::strerror(errno);
  Fd next(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(next.fd, 0);
  const TcpConnectionEnds next_ends = ends_of(next.fd);
  ASSERT_EQ(next_ends.peer_port, ends.peer_port);
  ASSERT_EQ(next_ends.local_port, ends.local_port);

  // By its addresses and ports alone, the reset connection is now this account's.
  const TcpPeer own{TcpPeer::Who::kAccount, ::geteuid()};
  EXPECT_EQ(tcp_peer(ends), own);
  TcpPeerLookup of_reset(ends, reset.fd);
  EXPECT_EQ(answer_of(of_reset), (TcpPeer{TcpPeer::Who::kGone, 0}));
  EXPECT_EQ(of_reset.owner_step().value_or(TcpPeerOwner{}).where, TcpPeerOwner::Where::kGone);
  // The lookup keeps a handle of its own: the caller's socket may be closed meanwhile.
  TcpPeerLookup of_next(next_ends, next.fd);
  next.reset();
  EXPECT_EQ(answer_of(of_next), own);
}

// A client that resets its connection as soon as it is made leaves neither end in the kernel's
// table: the connection is gone, which the accepted socket tells as well. A client that only
// ends its sending half is still there.
TEST(TcpPeerAccountTest, AResetConnectionIsGoneAndAHalfClosedOneIsNot) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Fd listener(listen_loopback(family));
    if (listener.fd < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener.fd, 0);

    Fd half(connect_to(listener.fd));
    ASSERT_GE(half.fd, 0);
    Fd half_accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(half_accepted.fd, 0);
    ASSERT_EQ(::shutdown(half.fd, SHUT_WR), 0);
    char byte = 0;
    ASSERT_EQ(::read(half_accepted.fd, &byte, 1), 0);  // the end of its sending half arrived
    EXPECT_FALSE(tcp_connection_closed(half_accepted.fd));
    EXPECT_EQ(tcp_peer(ends_of(half_accepted.fd)), (TcpPeer{TcpPeer::Who::kAccount, ::geteuid()}));
    TcpPeerLookup half_lookup(ends_of(half_accepted.fd), half_accepted.fd);
    EXPECT_EQ(answer_of(half_lookup), (TcpPeer{TcpPeer::Who::kAccount, ::geteuid()}));

    Fd reset(connect_to(listener.fd));
    ASSERT_GE(reset.fd, 0);
    Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    const TcpConnectionEnds ends = ends_of(accepted.fd);
    EXPECT_FALSE(tcp_connection_closed(accepted.fd));
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(reset.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    reset.reset();
    // The reset has arrived once reading the accepted socket fails.
    EXPECT_EQ(::read(accepted.fd, &byte, 1), -1);
    EXPECT_TRUE(tcp_connection_closed(accepted.fd));
    // Handed its own socket, the lookup tells without the kernel's diagnostics.
    TcpPeerLookup lookup(ends, accepted.fd);
    EXPECT_EQ(answer_of(lookup), (TcpPeer{TcpPeer::Who::kGone, 0}));
    if (!tcp_diagnostics_work(ends)) {
      std::printf("skipped the lookup: this kernel has no TCP diagnostics\n");
      continue;
    }
    EXPECT_EQ(tcp_peer_owner(ends).where, TcpPeerOwner::Where::kGone);
    EXPECT_EQ(tcp_peer(ends), (TcpPeer{TcpPeer::Who::kGone, 0}));
  }
}

// Set in the run of this program that a test starts in a network namespace of its own.
constexpr const char* kInOwnNetwork = "TARNBECK_PEER_ACCOUNT_OWN_NETNS";

// A far end the kernel does not find is judged by this machine's addresses as they are now: an
// address added to an interface after the lookups began makes a far end there a local account's,
// and once it is removed again, another machine's. Run in a network namespace of its own.
TEST(TcpPeerAccountTest, TheMachinesAddressesAreThoseOfTheMomentOfTheLookup) {
  if (std::getenv(kInOwnNetwork) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip is not installed";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNET) != 0 || ::setenv(kInOwnNetwork, "1", 1) != 0) ::_exit(77);
      const char* const argv[] = {
          "/proc/self/exe",
          "--gtest_filter=TcpPeerAccountTest.TheMachinesAddressesAreThoseOfTheMomentOfTheLookup",
          nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(78);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in a namespace of its own failed (above)";
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.9.0.1/32 dev lo"), 0);
  // A listener on this machine's own address (not loopback, which any far end reaching it would
  // be a local account's) and a connection it accepted, which stays open.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.fd, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "10.9.0.1", &own.sin_addr), 1);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  Fd client(connect_to(listener.fd));
  ASSERT_GE(client.fd, 0);
  Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  // A connection from 10.9.0.2, whose far socket is not on this machine.
  TcpConnectionEnds ends = ends_of(accepted.fd);
  ends.peer_address = {10, 9, 0, 2};
  auto judged = [&] {
    TcpPeerLookup lookup(ends, accepted.fd);
    return answer_of(lookup);
  };
  const TcpPeer other_machine{TcpPeer::Who::kOtherMachine, 0};
  const TcpPeer local_account{TcpPeer::Who::kUnknownAccount, 0};
  EXPECT_EQ(judged(), other_machine);
  EXPECT_EQ(judged(), other_machine);
  ASSERT_EQ(std::system("ip addr add 10.9.0.2/32 dev lo"), 0);
  EXPECT_EQ(judged(), local_account);
  ASSERT_EQ(std::system("ip addr del 10.9.0.2/32 dev lo"), 0);
  EXPECT_EQ(judged(), other_machine);
  // An interface that goes down takes its addresses out of the machine's.
  ASSERT_EQ(std::system("ip link add tpeerx0 type veth peer name tpeerx1 && "
                        "ip addr add 10.9.0.2/32 dev tpeerx0 && ip link set tpeerx0 up"),
            0);
  EXPECT_EQ(judged(), local_account);
  ASSERT_EQ(std::system("ip link set tpeerx0 down"), 0);
  EXPECT_EQ(judged(), other_machine);
}

// What the kernel's record of the far socket, and the addresses, make of a connection.
TEST(TcpPeerAccountTest, TheRecordAndTheAddressesTellThisMachineFromAnother) {
  using Where = TcpPeerOwner::Where;
  using Who = TcpPeer::Who;
  const std::vector<std::vector<std::uint8_t>> own = {
      {127, 0, 0, 1},
      {192, 0, 2, 10},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}};
  auto v4 = [](std::array<std::uint8_t, 4> local, std::array<std::uint8_t, 4> peer) {
    TcpConnectionEnds ends;
    std::copy(local.begin(), local.end(), ends.local_address.begin());
    std::copy(peer.begin(), peer.end(), ends.peer_address.begin());
    ends.local_port = 8080;
    ends.peer_port = 40000;
    return ends;
  };
  TcpConnectionEnds v6_lan;
  v6_lan.v6 = true;
  v6_lan.local_address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10};
  v6_lan.peer_address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99};
  TcpConnectionEnds v6_own = v6_lan;
  v6_own.peer_address = v6_own.local_address;
  TcpConnectionEnds v6_loopback;
  v6_loopback.v6 = true;
  v6_loopback.local_address[15] = 1;
  v6_loopback.peer_address[15] = 1;
  struct Case {
    const char* name;
    TcpConnectionEnds ends;
    Where where;
    TcpPeer want;
  };
  const Case cases[] = {
      {"held on the LAN address",
       v4({192, 0, 2, 10}, {192, 0, 2, 10}),
       Where::kHeld,
       {Who::kAccount, 1000}},
      {"held, from a foreign address",
       v4({192, 0, 2, 10}, {198, 51, 100, 1}),
       Where::kHeld,
       {Who::kAccount, 1000}},
      {"not held",
       v4({192, 0, 2, 10}, {192, 0, 2, 10}),
       Where::kNotHeld,
       {Who::kUnknownAccount, 0}},
      {"gone", v4({192, 0, 2, 10}, {198, 51, 100, 1}), Where::kGone, {Who::kGone, 0}},
      // Not named, but on one of this machine's addresses: a local account.
      {"elsewhere, from the LAN address",
       v4({192, 0, 2, 10}, {192, 0, 2, 10}),
       Where::kElsewhere,
       {Who::kUnknownAccount, 0}},
      {"elsewhere, to loopback",
       v4({127, 0, 0, 1}, {10, 9, 9, 9}),
       Where::kElsewhere,
       {Who::kUnknownAccount, 0}},
      {"elsewhere, from loopback",
       v4({192, 0, 2, 10}, {127, 0, 0, 2}),
       Where::kElsewhere,
       {Who::kUnknownAccount, 0}},
      {"unknown, from the LAN address",
       v4({192, 0, 2, 10}, {192, 0, 2, 10}),
       Where::kUnknown,
       {Who::kUnknownAccount, 0}},
      {"IPv6 elsewhere, own address", v6_own, Where::kElsewhere, {Who::kUnknownAccount, 0}},
      {"IPv6 loopback unknown", v6_loopback, Where::kUnknown, {Who::kUnknownAccount, 0}},
      // Another machine: a foreign address that the kernel has no socket for.
      {"elsewhere, from another host",
       v4({192, 0, 2, 10}, {192, 0, 2, 77}),
       Where::kElsewhere,
       {Who::kOtherMachine, 0}},
      {"unknown, from another host",
       v4({192, 0, 2, 10}, {192, 0, 2, 77}),
       Where::kUnknown,
       {Who::kOtherMachine, 0}},
      {"IPv6 elsewhere, another host", v6_lan, Where::kElsewhere, {Who::kOtherMachine, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_peer(c.ends, TcpPeerOwner{c.where, c.where == Where::kHeld ? 1000u : 0u}, own),
              c.want);
  }
}

TEST(TcpPeerAccountTest, ProcTableRows) {
  // 127.0.0.1:40000 (the peer) connected to 127.0.0.1:9090 (us).
  TcpConnectionEnds ends;
  ends.local_address = {127, 0, 0, 1};
  ends.local_port = 9090;
  ends.peer_address = {127, 0, 0, 1};
  ends.peer_port = 40000;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto row = [](std::string local, std::string remote, std::string state, std::string uid,
                std::string inode) {
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + uid + " 0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1\n";
  };
  // The word of 127.0.0.1 as a little-endian host prints it; the test builds it the same way.
  std::uint32_t word = 0;
  std::memcpy(&word, ends.local_address.data(), 4);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", word);
  const std::string ip(hex);
  const std::string peer = ip + ":9C40";
  const std::string us = ip + ":2382";
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"the far end", header + row(us, peer, "01", "0", "11") + row(peer, us, "01", "1000", "12"),
       1000},
      {"lower-case hex", header + row(lower(peer), us, "01", "7", "12"), 7},
      {"only our own end", header + row(us, peer, "01", "0", "11"), std::nullopt},
      {"no process holds it", header + row(peer, us, "04", "1000", "0"), std::nullopt},
      {"time-wait shows root", header + row(peer, us, "06", "0", "0"), std::nullopt},
      {"torn row", header + "   0: " + peer + " " + us + " 01\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_peer_uid_from_table(c.table, ends), c.uid);
  }
  // An IPv6 socket on the mapped address is a row of /proc/net/tcp6, each address ::ffff:a.b.c.d.
  const std::string mapped_ip = "0000000000000000FFFF0000" + ip;
  const std::string table6 =
      header + row(mapped_ip + ":9C40", mapped_ip + ":2382", "01", "33", "9");
  EXPECT_EQ(tcp_peer_uid_from_table(table6, v4_mapped_ends(ends)), 33u);
  EXPECT_EQ(tcp_peer_uid_from_table(table6, ends), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::platform
