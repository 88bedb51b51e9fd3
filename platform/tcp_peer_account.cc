#include "platform/tcp_peer_account.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

// One exact sock_diag query for the far-end socket. kNotHeld when the socket is there but no
// process holds it; kMissing when the kernel answers that it has no such socket (which is also
// its answer when TCP diagnostics are not built in); kFailed when the query could not be made.
Diag query_sock_diag(const TcpConnectionEnds& ends, uid_t& uid) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Diag::kFailed;
  // The kernel answers within the send; the bound only guards against a kernel that never does.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& req = message.request;
  req.sdiag_family = ends.v6 ? AF_INET6 : AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  // The far end's socket: its own ("source") end is our peer, its remote end is us.
  const std::size_t length = ends.v6 ? 16 : 4;
  std::memcpy(req.id.idiag_src, ends.peer_address.data(), length);
  std::memcpy(req.id.idiag_dst, ends.local_address.data(), length);
  req.id.idiag_sport = htons(ends.peer_port);
  req.id.idiag_dport = htons(ends.local_port);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return Diag::kFailed;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Diag::kFailed;
  auto remaining = static_cast<unsigned int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
       h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::kFailed;
      const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket, or no TCP diagnostics in this kernel; the caller reads /proc.
      return error->error == -ENOENT ? Diag::kMissing : Diag::kFailed;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* msg = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (std::memcmp(msg->id.idiag_src, req.id.idiag_src, length) != 0 ||
        std::memcmp(msg->id.idiag_dst, req.id.idiag_dst, length) != 0 ||
        msg->id.idiag_sport != req.id.idiag_sport || msg->id.idiag_dport != req.id.idiag_dport) {
      continue;
    }
    if (msg->idiag_state == kTimeWait || msg->idiag_inode == 0) return Diag::kNotHeld;
    uid = msg->idiag_uid;
    return Diag::kFound;
  }
  return Diag::kFailed;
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

}  // namespace

std::optional<uid_t> tcp_peer_uid_from_table(std::string_view table_text,
                                             const TcpConnectionEnds& ends) {
  const std::string far_local = table_end(ends.v6, ends.peer_address, ends.peer_port);
  const std::string far_remote = table_end(ends.v6, ends.local_address, ends.local_port);
  for (const ProcTcpRow& row : proc_tcp_rows(table_text)) {
    const std::string& inode = row.inode;
    const std::string& uid = row.uid;
    if (!same_text(row.local, far_local) || !same_text(row.remote, far_remote)) continue;
    std::uint64_t inode_number = 0;
    auto [ip, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    if (iec != std::errc() || ip != inode.data() + inode.size() || inode_number == 0) {
      return std::nullopt;
    }
    if (same_text(row.state, "06")) return std::nullopt;  // TIME_WAIT
    std::uint32_t value = 0;
    auto [up, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (uec != std::errc() || up != uid.data() + uid.size()) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const TcpConnectionEnds& ends) {
  uid_t uid = 0;
  switch (query_sock_diag(ends, uid)) {
    case Diag::kFound:
      return uid;
    case Diag::kNotHeld:
      return std::nullopt;
    case Diag::kMissing:
    case Diag::kFailed:
      break;
  }
  std::ifstream in(ends.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return tcp_peer_uid_from_table(text.str(), ends);
}

}  // namespace tarnbeck::platform
