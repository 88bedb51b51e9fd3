#include "platform/tcp_peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/net_interfaces.h"
#include "platform/proc_net_tcp.h"

namespace tarnbeck::platform {

namespace {

constexpr int kTimeWait = 6;  // TCP_TIME_WAIT in the kernel's state numbering

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Diag { kFound, kNotHeld, kMissing, kFailed };

constexpr int kListen = 10;  // TCP_LISTEN

// The states a connection's far end can be in while the connection is there (ESTABLISHED,
// FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE_WAIT, LAST_ACK, CLOSING). Listeners, sockets still
// connecting and half-open requests are no connection's far end: a socket of another account
// that is still connecting from the same addresses and ports on another device is passed over.
constexpr std::uint32_t kConnectedStates =
    (1u << 1) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 9) | (1u << 11);

// True when the 16 bytes at |v6| are the IPv4-mapped IPv6 address of the 4 bytes at |v4|.
bool is_mapped_of(const void* v6, const void* v4) {
  const auto* bytes = static_cast<const std::uint8_t*>(v6);
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0 && std::memcmp(bytes + 12, v4, 4) == 0;
}

// One netlink socket for the sock_diag queries of one lookup.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    // The kernel answers within the send; the bound only guards against a kernel that never
    // does.
    timeval limit{1, 0};
    if (fd_.get() >= 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool open() const { return fd_.get() >= 0; }

  // The kernel's answer to one exact query (the socket whose own end is |src|:|sport| and whose
  // remote end is |dst|:|dport|, bound to no device): the socket it found, which is a listener
  // when no connection matches, or none. kMissing when the kernel answers that it has no such
  // socket (which is also its answer when TCP diagnostics are not built in), kFailed when the
  // query could not be made.
  Diag ask(bool v6, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
           const std::array<std::uint8_t, 16>& dst, std::uint16_t dport, inet_diag_msg& found) {
    inet_diag_req_v2 req{};
    req.sdiag_family = v6 ? AF_INET6 : AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    const std::size_t length = v6 ? 16 : 4;
    std::memcpy(req.id.idiag_src, src.data(), length);
    std::memcpy(req.id.idiag_dst, dst.data(), length);
    req.id.idiag_sport = htons(sport);
    req.id.idiag_dport = htons(dport);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool any = false;
    const Diag answer = exchange(req, false, [&](const inet_diag_msg& msg) {
      found = msg;
      any = true;
      return false;
    });
    if (answer != Diag::kFound) return answer;
    return any ? Diag::kFound : Diag::kFailed;
  }

  // The connection whose own end is |src|:|sport| and whose remote end is |dst|:|dport|, bound to
  // no device. kNotHeld when the socket is there but no process holds it; kMissing when the
  // kernel has none or names another one (a listener on the same port). An IPv4 query also
  // finds an IPv6 socket connected to the IPv4-mapped address, which the kernel reports in its
  // own family.
  Diag connection(bool v6, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                  const std::array<std::uint8_t, 16>& dst, std::uint16_t dport, uid_t& uid) {
    inet_diag_msg msg{};
    const Diag asked = ask(v6, src, sport, dst, dport, msg);
    if (asked != Diag::kFound) return asked;
    // The kernel looks listeners up too when no connection matches: another socket than the
    // one asked for means there is no such connection.
    if (!is_connection(msg, v6, src, sport, dst, dport)) return Diag::kMissing;
    return held(msg, uid);
  }

  // The connection whose own end is |src|:|sport| and whose remote end is |dst|:|dport|, bound to
  // any device or to none: the kernel lists the sockets of each family that could be it, with
  // those ports and in a connected state, and the addresses pick it out. Two sockets that say
  // different things (which two sockets bound to different devices could) are kNotHeld: on
  // this machine, but no account can be told.
  Diag connection_on_any_device(bool v6, const std::array<std::uint8_t, 16>& src,
                                std::uint16_t sport, const std::array<std::uint8_t, 16>& dst,
                                std::uint16_t dport, uid_t& uid) {
    std::optional<Diag> seen;
    uid_t seen_uid = 0;
    bool differ = false;
    bool failed = false;
    // An IPv4 connection's socket may be an IPv6 one on the mapped addresses.
    const int families[] = {v6 ? AF_INET6 : AF_INET, AF_INET6};
    for (std::size_t f = 0; f < (v6 ? 1u : 2u); ++f) {
      inet_diag_req_v2 req{};
      req.sdiag_family = static_cast<std::uint8_t>(families[f]);
      req.sdiag_protocol = IPPROTO_TCP;
      req.idiag_states = kConnectedStates;
      req.id.idiag_sport = htons(sport);
      req.id.idiag_dport = htons(dport);
      req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
      const Diag listed = exchange(req, true, [&](const inet_diag_msg& msg) {
        if (!is_connection(msg, v6, src, sport, dst, dport)) return true;
        uid_t msg_uid = 0;
        const Diag one = held(msg, msg_uid);
        if (!seen) {
          seen = one;
          seen_uid = msg_uid;
        } else if (*seen != one || seen_uid != msg_uid) {
          differ = true;
        }
        return true;
      });
      if (listed == Diag::kFailed) failed = true;
      if (seen) break;
    }
    if (differ) return Diag::kNotHeld;
    if (seen) {
      uid = seen_uid;
      return *seen;
    }
    return failed ? Diag::kFailed : Diag::kMissing;
  }

  // connection(), then connection_on_any_device() when the exact query did not find it.
  Diag connection_anywhere(bool v6, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                           const std::array<std::uint8_t, 16>& dst, std::uint16_t dport,
                           uid_t& uid) {
    const Diag exact = connection(v6, src, sport, dst, dport, uid);
    if (exact == Diag::kFound || exact == Diag::kNotHeld) return exact;
    const Diag listed = connection_on_any_device(v6, src, sport, dst, dport, uid);
    if (listed == Diag::kMissing && exact == Diag::kFailed) return Diag::kFailed;
    return listed;
  }

  // True when the kernel names the listener on |address|:|port|, which it looks up for a query
  // that names no remote end.
  bool finds_listener(bool v6, const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    inet_diag_msg msg{};
    const std::array<std::uint8_t, 16> none{};
    return ask(v6, address, port, none, 0, msg) == Diag::kFound && msg.idiag_state == kListen &&
           msg.id.idiag_sport == htons(port);
  }

 private:
  // True when |msg| is the socket whose own end is |src|:|sport| and whose remote end is
  // |dst|:|dport| (|v6|: 16-byte addresses, else 4; an IPv4 one may be reported as an IPv6
  // socket on the mapped addresses).
  static bool is_connection(const inet_diag_msg& msg, bool v6,
                            const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                            const std::array<std::uint8_t, 16>& dst, std::uint16_t dport) {
    const std::size_t length = v6 ? 16 : 4;
    bool same_addresses = false;
    if (msg.idiag_family == (v6 ? AF_INET6 : AF_INET)) {
      same_addresses = std::memcmp(msg.id.idiag_src, src.data(), length) == 0 &&
                       std::memcmp(msg.id.idiag_dst, dst.data(), length) == 0;
    } else if (!v6 && msg.idiag_family == AF_INET6) {
      same_addresses =
          is_mapped_of(msg.id.idiag_src, src.data()) && is_mapped_of(msg.id.idiag_dst, dst.data());
    }
    return same_addresses && msg.id.idiag_sport == htons(sport) &&
           msg.id.idiag_dport == htons(dport);
  }

  // kFound with |uid| while a process holds the socket, else kNotHeld.
  static Diag held(const inet_diag_msg& msg, uid_t& uid) {
    if (msg.idiag_state == kTimeWait || msg.idiag_inode == 0) return Diag::kNotHeld;
    uid = msg.idiag_uid;
    return Diag::kFound;
  }

  // Sends |req| (a listing when |dump|) and hands each socket of the answer to |each| until it
  // returns false or the answer ends. kFound when the answer was read (whether or not it named
  // a socket), kMissing when the kernel answered ENOENT, kFailed otherwise.
  template <class Each>
  Diag exchange(const inet_diag_req_v2& req, bool dump, Each each) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    const std::uint32_t seq = ++seq_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags =
        static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.header.nlmsg_seq = seq;
    message.request = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      return Diag::kFailed;
    }
    alignas(nlmsghdr) char buffer[16384];
    bool wanted = true;
    // An answer to an earlier query that outlived its wait is passed over; a listing comes in
    // parts, each read whole (MSG_TRUNC tells a part longer than the buffer).
    for (;;) {
      ssize_t got = 0;
      do {
        got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_TRUNC);
      } while (got < 0 && errno == EINTR);
      if (got <= 0 || static_cast<std::size_t>(got) > sizeof buffer) return Diag::kFailed;
      auto remaining = static_cast<unsigned int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
           h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return Diag::kFound;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::kFailed;
          const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT: no such socket, or no TCP diagnostics in this kernel.
          return error->error == -ENOENT ? Diag::kMissing : Diag::kFailed;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return Diag::kFailed;
        }
        inet_diag_msg msg{};
        std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
        if (wanted) wanted = each(msg);
        // An exact query is answered by one message.
        if (!dump) return Diag::kFound;
      }
    }
  }

  Fd fd_;
  std::uint32_t seq_ = 0;
};

// Set once the kernel's TCP diagnostics have answered; they do not go away.
std::atomic<bool>& diagnostics_answered() {
  static std::atomic<bool> answered{false};
  return answered;
}

bool diagnostics_work(DiagSocket& diag, const TcpConnectionEnds& ends) {
  if (diagnostics_answered().load(std::memory_order_relaxed)) return true;
  if (!diag.open() || !diag.finds_listener(ends.v6, ends.local_address, ends.local_port)) {
    return false;
  }
  diagnostics_answered().store(true, std::memory_order_relaxed);
  return true;
}

using AddressList = std::vector<std::vector<std::uint8_t>>;

// This network namespace's own addresses (local_ip_addresses()), listed anew only after the
// kernel announced a change of an address or an interface: a listing asks about every interface,
// and a machine running containers has hundreds of them. Where changes cannot be watched, every
// call lists them.
class OwnAddresses {
 public:
  std::shared_ptr<const AddressList> get() {
    std::lock_guard lock(mu_);
    if (!watching_) {
      watching_ = true;
      watch_ = open_watch();  // before the first listing, so that no change is missed
    }
    if (!list_ || watch_ < 0 || changed()) {
      list_ = std::make_shared<const AddressList>(local_ip_addresses());
    }
    return list_;
  }

 private:
  static int open_watch() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // True when the kernel announced anything since the last call (or lost announcements, which it
  // tells with ENOBUFS); takes the announcements.
  bool changed() {
    bool any = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      const ssize_t got = ::recv(watch_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        any = true;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && errno == ENOBUFS) {
        any = true;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return any;
      } else {
        // The watch broke: list on every call from now on.
        ::close(watch_);
        watch_ = -1;
        return true;
      }
    }
  }

  std::mutex mu_;
  bool watching_ = false;
  int watch_ = -1;
  std::shared_ptr<const AddressList> list_;
};

OwnAddresses& own_addresses() {
  static OwnAddresses addresses;
  return addresses;
}

bool same_bytes(const std::vector<std::uint8_t>& own, const std::array<std::uint8_t, 16>& address,
                std::size_t length) {
  return own.size() == length && std::memcmp(own.data(), address.data(), length) == 0;
}

bool is_loopback(const std::array<std::uint8_t, 16>& address, bool v6) {
  if (!v6) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (address == kLoopback) return true;
  // ::ffff:127.x.y.z
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0 && address[12] == 127;
}

// "0100007F:1F90": each 32-bit word of the address as the kernel prints it (the word in host
// order, in hexadecimal), then the port.
std::string table_end(bool v6, const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  std::string text;
  for (std::size_t word = 0; word < (v6 ? 4u : 1u); ++word) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.data() + 4 * word, 4);
    text += fmt::format("{:08X}", value);
  }
  return text + fmt::format(":{:04X}", port);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The far socket's row in one table, if it has one.
std::optional<TcpPeerOwner> find_in_table(std::string_view table_text,
                                          const TcpConnectionEnds& ends) {
  const std::string far_local = table_end(ends.v6, ends.peer_address, ends.peer_port);
  const std::string far_remote = table_end(ends.v6, ends.local_address, ends.local_port);
  for (const ProcTcpRow& row : proc_tcp_rows(table_text)) {
    if (!same_text(row.local, far_local) || !same_text(row.remote, far_remote)) continue;
    const std::string& inode = row.inode;
    const std::string& uid = row.uid;
    std::uint64_t inode_number = 0;
    auto [ip, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    std::uint32_t value = 0;
    auto [up, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (iec != std::errc() || ip != inode.data() + inode.size() || inode_number == 0 ||
        same_text(row.state, "06") || uec != std::errc() || up != uid.data() + uid.size()) {
      return TcpPeerOwner{TcpPeerOwner::Where::kNotHeld, 0};
    }
    return TcpPeerOwner{TcpPeerOwner::Where::kHeld, static_cast<uid_t>(value)};
  }
  return std::nullopt;
}

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Both tables as one read saw them.
struct Tables {
  std::optional<std::string> tcp;
  std::optional<std::string> tcp6;
};

// Table reads shared by the lookups that wait for them: a lookup takes a ticket when it finds
// it needs the tables, and the first read that began after that answers it, so lookups at once
// cost one read however many there are, and a flood of connections delays the others by a read
// or two, not by one read each.
class TableReads {
 public:
  std::uint64_t ticket() {
    std::lock_guard lock(mu_);
    return ++tickets_;
  }

  // The tables as the first read begun after |ticket| was taken saw them: read by this call, or
  // by another one this call waits for. |bounded|: none when that read may not begin before
  // *|next| (kBoundedInterval after the last one began); the caller asks again then.
  std::shared_ptr<const Tables> after(std::uint64_t ticket, bool bounded,
                                      std::chrono::steady_clock::time_point* next) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (latest_ && latest_covers_ >= ticket) return latest_;
      if (reading_) {
        done_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (bounded && began_ && now - *began_ < kBoundedInterval) {
        if (next != nullptr) *next = *began_ + kBoundedInterval;
        return nullptr;
      }
      reading_ = true;
      began_ = now;
      const std::uint64_t covers = tickets_;
      lock.unlock();
      std::shared_ptr<const Tables> tables;
      try {
        tables = std::make_shared<const Tables>(
            Tables{read_table("/proc/net/tcp"), read_table("/proc/net/tcp6")});
      } catch (...) {
        lock.lock();
        reading_ = false;
        done_.notify_all();
        throw;
      }
      lock.lock();
      latest_ = std::move(tables);
      latest_covers_ = covers;
      reading_ = false;
      done_.notify_all();
    }
  }

 private:
  // A read costs tens of milliseconds on a machine with many sockets, and connections that any
  // account makes at will must not keep the lookup threads reading.
  static constexpr std::chrono::milliseconds kBoundedInterval{250};

  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t tickets_ = 0;
  bool reading_ = false;
  std::optional<std::chrono::steady_clock::time_point> began_;  // of the latest read
  std::shared_ptr<const Tables> latest_;
  std::uint64_t latest_covers_ = 0;  // the tickets taken before |latest_| was begun
};

TableReads& table_reads() {
  static TableReads reads;  // built by exactly one thread; the others wait
  return reads;
}

// An IPv4 connection's far end may be an IPv6 socket on the mapped address. A missing row says
// nothing: the kernel prints a table in pieces, and a row can slip between two of them while
// other sockets come and go.
TcpPeerOwner owner_in(const Tables* tables, const TcpConnectionEnds& ends) {
  if (tables == nullptr) return TcpPeerOwner{TcpPeerOwner::Where::kUnknown, 0};
  if (!ends.v6 && tables->tcp) {
    if (auto far = find_in_table(*tables->tcp, ends)) return *far;
  }
  if (tables->tcp6) {
    if (auto far = find_in_table(*tables->tcp6, v4_mapped_ends(ends))) return *far;
  }
  return TcpPeerOwner{TcpPeerOwner::Where::kUnknown, 0};
}

}  // namespace

TcpPeerOwner tcp_peer_owner_from_tables(const TcpConnectionEnds& ends) {
  TableReads& reads = table_reads();
  return owner_in(reads.after(reads.ticket(), false, nullptr).get(), ends);
}

TcpConnectionEnds v4_mapped_ends(const TcpConnectionEnds& ends) {
  if (ends.v6) return ends;
  TcpConnectionEnds mapped = ends;
  mapped.v6 = true;
  auto map = [](const std::array<std::uint8_t, 16>& v4, std::array<std::uint8_t, 16>& out) {
    out = {};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4.data(), 4);
  };
  map(ends.local_address, mapped.local_address);
  map(ends.peer_address, mapped.peer_address);
  return mapped;
}

std::optional<uid_t> tcp_peer_uid_from_table(std::string_view table_text,
                                             const TcpConnectionEnds& ends) {
  const std::optional<TcpPeerOwner> far = find_in_table(table_text, ends);
  if (!far || far->where != TcpPeerOwner::Where::kHeld) return std::nullopt;
  return far->uid;
}

bool tcp_diagnostics_work(const TcpConnectionEnds& ends) {
  DiagSocket diag;
  return diagnostics_work(diag, ends);
}

TcpPeerLookup::TcpPeerLookup(const TcpConnectionEnds& ends, int own_socket)
    : ends_(ends), wants_own_socket_(own_socket >= 0) {
  if (wants_own_socket_) own_ = ::fcntl(own_socket, F_DUPFD_CLOEXEC, 0);
}

TcpPeerLookup::~TcpPeerLookup() {
  if (own_ >= 0) ::close(own_);
}

std::optional<TcpPeerOwner> TcpPeerLookup::owner_step() {
  using Where = TcpPeerOwner::Where;
  // Without a handle of its own on the socket it was given, the lookup could not tell a newer
  // connection on the same addresses and ports from this one.
  if (wants_own_socket_ && own_ < 0) return TcpPeerOwner{Where::kUnknown, 0};
  const auto gone = [this] { return own_ >= 0 && tcp_connection_closed(own_); };
  if (ticket_ == 0) {
    if (gone()) return TcpPeerOwner{Where::kGone, 0};
    std::optional<TcpPeerOwner> far = kernel_owner();
    if (far) {
      // Once found, the far end is this connection's only while ours is still there.
      if (far->where != Where::kGone && gone()) return TcpPeerOwner{Where::kGone, 0};
      return far;
    }
    ticket_ = table_reads().ticket();
  }
  const std::shared_ptr<const Tables> tables = table_reads().after(ticket_, true, &next_step_);
  if (!tables) return std::nullopt;
  if (gone()) return TcpPeerOwner{Where::kGone, 0};
  return owner_in(tables.get(), ends_);
}

std::optional<TcpPeerOwner> TcpPeerLookup::kernel_owner() {
  using Where = TcpPeerOwner::Where;
  DiagSocket diag;
  if (!diag.open()) return std::nullopt;
  const bool works = diagnostics_work(diag, ends_);
  uid_t uid = 0;
  // The far end's socket: its own ("source") end is our peer, its remote end is us.
  const Diag far = diag.connection_anywhere(ends_.v6, ends_.peer_address, ends_.peer_port,
                                            ends_.local_address, ends_.local_port, uid);
  if (far == Diag::kFound) return TcpPeerOwner{Where::kHeld, uid};
  if (far == Diag::kNotHeld) return TcpPeerOwner{Where::kNotHeld, 0};
  if (far != Diag::kMissing || !works) return std::nullopt;
  // Our own end is here while the connection is: when it is, the kernel would have found the far
  // end had it been on this machine. When neither is, the connection is gone (a reset unhashes
  // both ends at once).
  if (own_ >= 0) {
    return TcpPeerOwner{tcp_connection_closed(own_) ? Where::kGone : Where::kElsewhere, 0};
  }
  uid_t ours = 0;
  const Diag own = diag.connection_anywhere(ends_.v6, ends_.local_address, ends_.local_port,
                                            ends_.peer_address, ends_.peer_port, ours);
  if (own == Diag::kFound || own == Diag::kNotHeld) return TcpPeerOwner{Where::kElsewhere, 0};
  if (own == Diag::kMissing) return TcpPeerOwner{Where::kGone, 0};
  return std::nullopt;
}

std::optional<TcpPeer> TcpPeerLookup::step() {
  const std::optional<TcpPeerOwner> far = owner_step();
  if (!far) return std::nullopt;
  using Where = TcpPeerOwner::Where;
  if (far->where == Where::kHeld || far->where == Where::kNotHeld || far->where == Where::kGone) {
    return tcp_peer(ends_, *far, {});
  }
  return tcp_peer(ends_, *far, *own_addresses().get());
}

TcpPeerOwner tcp_peer_owner(const TcpConnectionEnds& ends) {
  TcpPeerLookup lookup(ends);
  for (;;) {
    if (std::optional<TcpPeerOwner> far = lookup.owner_step()) return *far;
    std::this_thread::sleep_until(lookup.next_step());
  }
}

TcpPeer tcp_peer(const TcpConnectionEnds& ends, const TcpPeerOwner& far,
                 const std::vector<std::vector<std::uint8_t>>& own_addresses) {
  using Where = TcpPeerOwner::Where;
  switch (far.where) {
    case Where::kHeld:
      return TcpPeer{TcpPeer::Who::kAccount, far.uid};
    case Where::kGone:
      return TcpPeer{TcpPeer::Who::kGone, 0};
    case Where::kNotHeld:
      return TcpPeer{TcpPeer::Who::kUnknownAccount, 0};
    case Where::kElsewhere:
    case Where::kUnknown:
      break;
  }
  // No other machine reaches a loopback address, and no other machine's socket has one of this
  // machine's addresses: a far end there that the kernel did not name is a local account.
  const std::size_t length = ends.v6 ? 16 : 4;
  bool here = is_loopback(ends.local_address, ends.v6) || is_loopback(ends.peer_address, ends.v6);
  for (std::size_t i = 0; i < own_addresses.size() && !here; ++i) {
    here = same_bytes(own_addresses[i], ends.peer_address, length);
  }
  return TcpPeer{here ? TcpPeer::Who::kUnknownAccount : TcpPeer::Who::kOtherMachine, 0};
}

TcpPeer tcp_peer(const TcpConnectionEnds& ends) {
  TcpPeerLookup lookup(ends);
  for (;;) {
    if (std::optional<TcpPeer> who = lookup.step()) return *who;
    std::this_thread::sleep_until(lookup.next_step());
  }
}

bool tcp_connection_closed(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

std::optional<uid_t> tcp_peer_uid(const TcpConnectionEnds& ends) {
  const TcpPeerOwner owner = tcp_peer_owner(ends);
  if (owner.where != TcpPeerOwner::Where::kHeld) return std::nullopt;
  return owner.uid;
}

}  // namespace tarnbeck::platform
