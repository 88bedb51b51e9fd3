// OVERVIEW: a TCP listening socket that one process opens and another serves: the supervisor
// listens on the agent's web port itself and hands the socket to every agent it starts, so the
// port is never free while the agent is restarted, crashes or is updated, and no other account
// can take it meanwhile.
//
//   auto held = TcpListener::listen("127.0.0.1", 9090);      // the supervisor's copy
//   options.pass_fd = held->fd();                             // the agent gets it as fd 3,
//   options.env.emplace_back(kHandedListenerEnv, "3");        // named by the variable
//   ...
//   // in the agent, once at start:
//   keep_handed_listener_from_children(env value);
//   // and for each server it starts:
//   std::optional<int> fd = take_handed_listener(env value, "127.0.0.1", 9090);
//
// The agent only takes a descriptor that is a listening TCP socket bound to exactly the address
// and port it is configured for; anything else (no variable, another address, a closed or
// foreign descriptor) leaves it to bind its own. Every descriptor here is close-on-exec: only
// ChildOptions::pass_fd hands one on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

// The variable that names the handed descriptor, and the number it has in the agent.
inline constexpr char kHandedListenerEnv[] = "TARNBECK_WEB_LISTENER_FD";
inline constexpr int kHandedListenerFd = 3;

// The variables by which the service manager passes the sockets of a socket unit to the process
// it starts: the process id they are meant for, and how many descriptors there are, from 3 on.
inline constexpr char kListenPidEnv[] = "LISTEN_PID";
inline constexpr char kListenFdsEnv[] = "LISTEN_FDS";
inline constexpr char kListenFdNamesEnv[] = "LISTEN_FDNAMES";
inline constexpr int kFirstPassedFd = 3;

// How many descriptors the service manager passed to the process |own_pid|, read from the values
// of LISTEN_PID and LISTEN_FDS: none unless both are decimal numbers, LISTEN_PID is |own_pid|
// (variables inherited from a parent are not ours) and LISTEN_FDS is at least 1.
std::optional<int> passed_descriptor_count(const std::optional<std::string>& listen_pid,
                                           const std::optional<std::string>& listen_fds,
                                           std::uint32_t own_pid);

// Once, at the start of the process and before any thread exists: when the service manager
// passed sockets to this process, makes them close-on-exec and names the first (3) in
// TARNBECK_WEB_LISTENER_FD, where the supervisor takes it as its web port's listener as it takes
// one a restart handed over (only a listening TCP socket on exactly the agent's address and
// port). Either way LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES leave the environment, so that no
// program started later takes them for its own. True when sockets were passed.
bool adopt_service_manager_sockets();
// What adopt_service_manager_sockets returned (false before it ran).
bool service_manager_passed_sockets();

// An open listening socket; closed when dropped. Move-only.
class TcpListener {
 public:
  TcpListener() = default;
  explicit TcpListener(int fd) : fd_(fd) {}
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Who may listen on the same address and port beside the socket.
  // Both sharing kinds set SO_REUSEPORT, which the kernel grants beside a socket only to the
  // account that opened it, never to another.
  enum class Sharing {
    kNone,
    // The first socket on the address and port, which a successor of the same account may
    // join (a supervisor that takes over from the running one listens beside it before it
    // ends). Another socket listening on the address already is refused as "address in use",
    // as without sharing.
    kFirstOfOwnAccount,
    // Beside a socket of this account opened with either kind.
    kBesideOwnAccount,
  };

  // Opens a socket on |address| (an IPv4 or IPv6 literal; "::" takes IPv4 too, as the agent's
  // own bind does) and |port| with SO_REUSEADDR and listens. Errors: kInvalidInput (not an
  // address literal), kIo with the system's error (address in use, not local, ...).
  static Result<TcpListener> listen(std::string_view address, std::uint16_t port,
                                    Sharing sharing = Sharing::kNone);

  int fd() const { return fd_; }
  // The port it listens on (the system's choice for port 0); none when it holds nothing.
  std::optional<std::uint16_t> port() const;
  bool held() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// The handed descriptor named by |env_value| ("3"), made close-on-exec so that no program the
// agent starts inherits it. Nothing when the value names no open descriptor.
void keep_handed_listener_from_children(const std::optional<std::string>& env_value);

// A new close-on-exec duplicate of the descriptor named by |env_value| when it is a listening
// TCP socket whose local address is |address| and port |port| (the caller owns it); none
// otherwise.
std::optional<int> take_handed_listener(const std::optional<std::string>& env_value,
                                        std::string_view address, std::uint16_t port);

// Closes a copy take_handed_listener gave that the caller could not use.
void close_handed_copy(int fd);

// Closes the handed descriptor named by |env_value| itself, once a copy is taken or it is not
// wanted, so that it holds the port no longer.
void drop_handed_listener(const std::optional<std::string>& env_value);

// The uids of the sockets listening on TCP |port| (any address, IPv4 or IPv6) as
// /proc/net/tcp{,6} shows them; empty when none listens or the tables cannot be read.
std::vector<std::uint32_t> listening_port_uids(std::uint16_t port);

}  // namespace tarnbeck::platform
