/*
 * Opens, checks and hands on listening sockets by descriptor number. TcpListener::listen turns an
 * address literal into a sockaddr, binds, listens and returns a duplicate numbered 10 or above. On
 * the receiving side the number arrives as text: parse_fd reads it, listens_on compares the socket
 * with the configured address, and take_handed_listener gives the caller a duplicate. For sockets
 * from the service manager, adopt_service_manager_sockets must run before that text is read from
 * the environment, because it sets the variable. The kernel's /proc tables show which other
 * sockets listen on a port.
 */
#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/proc_net_tcp.h"

namespace tarnbeck::platform {

namespace {

// Descriptors of ours stay above the few a child is given by number.
constexpr int kLowestOwnFd = 10;

// The length is that of the family's own sockaddr, not of the storage, because bind is given it as
// it stands.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Tries the text as IPv4 and then as IPv6. Host names are not resolved, so "nowhere" gives none.
// The copy into a string supplies the terminating null that inet_pton needs.
std::optional<SocketAddress> socket_address(std::string_view address, std::uint16_t port) {
  const std::string text(address);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  // The IPv4 and IPv6 layouts overlap, so the storage is zeroed again; flow info and scope id then
  // stay 0.
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

std::optional<int> parse_fd(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int value = -1;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number must use up the whole text: "3x" stops before the end, and "-1" parses but is
  // negative, so both give none.
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

bool int_option(int fd, int level, int name, int& value) {
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 && length == sizeof value;
}

// True when |fd| is a listening TCP socket bound to exactly |want|.
bool listens_on(int fd, const SocketAddress& want) {
  int domain = 0;
  int type = 0;
  int protocol = 0;
  int accepting = 0;
  // These queries fail on a closed number or on a file such as /dev/null, so neither passes for a
  // listener.
  if (!int_option(fd, SOL_SOCKET, SO_DOMAIN, domain) ||
      !int_option(fd, SOL_SOCKET, SO_TYPE, type) ||
      !int_option(fd, SOL_SOCKET, SO_PROTOCOL, protocol) ||
      !int_option(fd, SOL_SOCKET, SO_ACCEPTCONN, accepting)) {
    return false;
  }
  // SO_ACCEPTCONN is 1 only after listen, which rules out a socket that is merely bound.
  if (domain != want.family || type != SOCK_STREAM || protocol != IPPROTO_TCP || accepting != 1) {
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
  if (domain == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&want.storage);
    // Both ports are in network byte order, so they compare without conversion.
    return length == sizeof(sockaddr_in) && a->sin_port == b->sin_port &&
           a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&want.storage);
  return length == sizeof(sockaddr_in6) && a->sin6_port == b->sin6_port &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

// True when the kernel's tables show another socket listening on the local address and port of
// the listening socket |fd| (one that joined it through SO_REUSEPORT).
bool others_listen_beside(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // A socket's inode number from fstat is the one the tables print, which is how the row of |fd|
  // is recognised.
  const std::string inode = std::to_string(info.st_ino);
  std::vector<ProcTcpRow> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (ProcTcpRow& row : proc_tcp_rows(text.str())) {
      // "0A" is the listening state, 10 in hexadecimal.
      if (row.state == "0A") listening.push_back(std::move(row));
    }
  }
  // The row of |fd| supplies the address text to compare with, so both sides are in the kernel's
  // own format. The inode test below keeps the socket from counting as its own neighbour.
  const auto own = std::find_if(listening.begin(), listening.end(),
                                [&](const ProcTcpRow& row) { return row.inode == inode; });
  if (own == listening.end()) return false;
  return std::any_of(listening.begin(), listening.end(), [&](const ProcTcpRow& row) {
    return row.inode != inode && row.local == own->local;
  });
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that moved.
TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

std::optional<std::uint16_t> TcpListener::port() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asked of the kernel rather than remembered from listen, so a request for port 0 yields the
  // port actually chosen.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return std::nullopt;
}

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close do nothing; otherwise it could hit an unrelated
  // descriptor that had been given the same number.
  fd_ = -1;
}

Result<TcpListener> TcpListener::listen(std::string_view address, std::uint16_t port,
                                        Sharing sharing) {
  const auto where = socket_address(address, port);
  if (!where) {
    return Error(Errc::kInvalidInput, "not an IP address: " + std::string(address));
  }
  const std::string name = where->family == AF_INET6
                               ? "[" + std::string(address) + "]:" + std::to_string(port)
                               : std::string(address) + ":" + std::to_string(port);
  const int opened = ::socket(where->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (opened < 0) return io_error("socket for " + name, errno);
  // Owns the socket from here on, so each early return below closes it.
  TcpListener first(opened);
  const int one = 1;
  if (::setsockopt(opened, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return io_error("SO_REUSEADDR on " + name, errno);
  }
  // Must be set before bind, where the kernel decides whether the address may be shared.
  if (sharing != Sharing::kNone &&
      ::setsockopt(opened, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return io_error("SO_REUSEPORT on " + name, errno);
  }
  if (::bind(opened, reinterpret_cast<const sockaddr*>(&where->storage), where->length) != 0) {
    return io_error("bind " + name, errno);
  }
  if (::listen(opened, SOMAXCONN) != 0) return io_error("listen on " + name, errno);
  // Checked after listen because the search starts from this socket's own row among the listening
  // ones. The kernel has already allowed the bind by now, so the "address in use" error is
  // supplied here.
  if (sharing == Sharing::kFirstOfOwnAccount && others_listen_beside(opened)) {
    return io_error("bind " + name, EADDRINUSE);
  }
  // Moved above the low numbers, so that handing it to a child as fd 3 always duplicates it.
  const int high = ::fcntl(opened, F_DUPFD_CLOEXEC, kLowestOwnFd);
  if (high < 0) return io_error("dup " + name, errno);
  // The duplicate refers to the same open socket, so it goes on listening when |first| closes the
  // low number on return.
  return TcpListener(high);
}

std::optional<int> passed_descriptor_count(const std::optional<std::string>& listen_pid,
                                           const std::optional<std::string>& listen_fds,
                                           std::uint32_t own_pid) {
  auto number = [](const std::optional<std::string>& text) -> std::optional<std::uint64_t> {
    // Ten characters are enough for the largest 32-bit process id, 4294967295; "99999999999" has
    // eleven and is refused.
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
  };
  const auto pid = number(listen_pid);
  const auto count = number(listen_fds);
  // The upper bound of 1024 keeps the cast to int in range and limits the loop over the
  // descriptors in adopt_service_manager_sockets.
  if (!pid || *pid != own_pid || !count || *count < 1 || *count > 1024) return std::nullopt;
  return static_cast<int>(*count);
}

namespace {
std::atomic<bool> passed_sockets{false};
}  // namespace

bool service_manager_passed_sockets() { return passed_sockets.load(); }

bool adopt_service_manager_sockets() {
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  // Evaluated before the variables are unset below; the helper copies each value into a string, so
  // nothing points into the environment afterwards.
  const std::optional<int> count = passed_descriptor_count(
      variable(kListenPidEnv), variable(kListenFdsEnv), static_cast<std::uint32_t>(::getpid()));
  for (const char* name : {kListenPidEnv, kListenFdsEnv, kListenFdNamesEnv}) ::unsetenv(name);
  if (!count) return false;
  // With a count of 2 this covers descriptors 3 and 4. A number that is not open fails F_GETFD and
  // is skipped.
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + *count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::setenv(kHandedListenerEnv, std::to_string(kFirstPassedFd).c_str(), 1);
  passed_sockets = true;
  return true;
}

void keep_handed_listener_from_children(const std::optional<std::string>& env_value) {
  const auto fd = parse_fd(env_value);
  if (!fd) return;
  // F_SETFD replaces the whole set of flags, so the current ones are read first and kept.
  const int flags = ::fcntl(*fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<int> take_handed_listener(const std::optional<std::string>& env_value,
                                        std::string_view address, std::uint16_t port) {
  const auto fd = parse_fd(env_value);
  if (!fd) return std::nullopt;
  const auto want = socket_address(address, port);
  if (!want || !listens_on(*fd, *want)) return std::nullopt;
  // Takes the lowest free number from 10 up. The handed descriptor stays open, so a later server
  // can take another duplicate from it.
  const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, kLowestOwnFd);
  if (copy < 0) return std::nullopt;
  return copy;
}

void close_handed_copy(int fd) {
  if (fd >= 0) ::close(fd);
}

void drop_handed_listener(const std::optional<std::string>& env_value) {
  // Numbers 0 to 2 are left open, so a value such as "1" cannot close a standard stream.
  if (const auto fd = parse_fd(env_value); fd && *fd > 2) ::close(*fd);
}

// Gives one entry per matching row, in table order with IPv4 first, so an account with two
// listeners on the port appears twice.
std::vector<std::uint32_t> listening_port_uids(std::uint16_t port) {
  std::vector<std::uint32_t> uids;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (const ProcTcpRow& row : proc_tcp_rows(text.str())) {
      if (row.state != "0A") continue;
      // The port is the hexadecimal text after the last colon: in "0100007F:2382" it is 2382,
      // which is 9090.
      const auto colon = row.local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned value = 0;
      const char* first = row.local.data() + colon + 1;
      const char* last = row.local.data() + row.local.size();
      auto [p, ec] = std::from_chars(first, last, value, 16);
      if (ec != std::errc() || p != last || value != port) continue;
      std::uint32_t uid = 0;
      auto [q, ec2] = std::from_chars(row.uid.data(), row.uid.data() + row.uid.size(), uid);
      // The uid column is decimal, and a row whose uid does not parse to its end is left out.
      if (ec2 == std::errc() && q == row.uid.data() + row.uid.size()) uids.push_back(uid);
    }
  }
  return uids;
}

}  // namespace tarnbeck::platform
