/*
 * Answers who serves a loopback port by joining two views of the kernel: the socket tables give
 * the inode and owner of each matching listener, and the process's descriptor links show which
 * inodes it holds. The table parser works on plain text, so it can be used without the live
 * tables.
 */
#include "platform/port_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/proc_net_tcp.h"

namespace tarnbeck::platform {
namespace {

constexpr std::string_view kListen = "0A";

bool reaches_loopback(std::string_view address, bool v6) {
  if (!v6) return address == "0100007F" || address == "00000000";
  return address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F";
}

// Accepts only text that is a number from end to end and fits T: "2382" in base 16 gives 9090,
// while "23x", an empty text, or "10000" for 16 bits gives none.
template <class T>
std::optional<T> number_of(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct SocketLinks {
  bool readable = false;        // false: another account's process
  std::set<std::string> links;  // "socket:[n]", ...
};

// The descriptor links |pid| holds; none when there is no such process.
std::optional<SocketLinks> socket_links_of(std::uint32_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) {
    if (errno == EACCES || errno == EPERM) return SocketLinks{};
    return std::nullopt;
  }
  SocketLinks links{true, {}};
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char buf[64];
    // readlinkat adds no terminator, so the returned length bounds the text. A socket link with a
    // 20-digit inode takes 29 characters and fits.
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, buf, sizeof buf - 1);
    if (n > 0) links.links.emplace(buf, static_cast<std::size_t>(n));
  }
  ::closedir(fds);
  return links;
}

}  // namespace

std::vector<LoopbackListener> loopback_listeners_of(std::string_view table_text, bool v6,
                                                    std::uint16_t port) {
  std::vector<LoopbackListener> found;
  for (const ProcTcpRow& row : proc_tcp_rows(table_text)) {
    if (row.state != kListen) continue;
    const auto colon = row.local.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string_view local(row.local);
    const auto listened = number_of<std::uint16_t>(local.substr(colon + 1), 16);
    if (!listened || *listened != port || !reaches_loopback(local.substr(0, colon), v6)) continue;
    const auto inode = number_of<std::uint64_t>(row.inode, 10);
    const auto uid = number_of<std::uint32_t>(row.uid, 10);
    if (!inode || *inode == 0 || !uid) continue;
    found.push_back(LoopbackListener{*inode, *uid});
  }
  return found;
}

bool loopback_port_held_by(std::uint16_t port, std::uint32_t pid, std::uint32_t uid) {
  std::vector<LoopbackListener> listeners;
  for (const bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (const LoopbackListener& l : loopback_listeners_of(text.str(), v6, port)) {
      listeners.push_back(l);
    }
  }
  // Must precede all_of, which is true for an empty list and would report a port nobody serves as
  // held.
  if (listeners.empty() || pid == 0) return false;
  const std::optional<SocketLinks> held = socket_links_of(pid);
  if (!held) return false;
  // One listener held elsewhere is enough for false, since a connection might reach that one
  // instead.
  return std::all_of(listeners.begin(), listeners.end(), [&](const LoopbackListener& l) {
    if (!held->readable) return l.uid == uid;
    return held->links.contains("socket:[" + std::to_string(l.inode) + "]");
  });
}

}  // namespace tarnbeck::platform
