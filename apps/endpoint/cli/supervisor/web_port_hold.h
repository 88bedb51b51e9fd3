// OVERVIEW: the agent's web port as its supervisor holds it. The supervisor listens on the port
// before anything else it does (its pre-flight may reap an orphan and wait for the cloud) and
// hands the socket to every agent it starts, so the port is never free while an agent is
// restarted, crashes or is updated. A restart of the supervisor itself (`tarnbeck restart`,
// `service restart`, the restart after new credentials) listens on the port beside the running
// supervisor before it stops it and hands that socket to the supervisor it starts. The sockets
// share the port through SO_REUSEPORT, which the kernel grants only to the account that opened
// the first one: no other account can listen there meanwhile. A supervisor the service manager
// started with the socket of the service's socket unit holds that one: the service manager
// keeps it while the service restarts or is stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "platform/child_process.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::cli {

// The address the agent of |config_path| listens on: web_bind when it is an address literal
// (the agent's own reading), else 127.0.0.1, and web_port (0: a port of the system's choosing).
struct WebPortAddress {
  std::string bind;
  std::uint16_t port = 0;
};
Result<WebPortAddress> agent_web_address(const std::filesystem::path& config_path);

// The supervisor's hold on the port. Where it cannot listen (another program holds the port),
// or the agent does not take the socket (takes_handed_listener), the agent gets nothing and binds
// the port itself when it can.
class WebPortHold {
 public:
  // |handed|: the TARNBECK_WEB_LISTENER_FD this supervisor was started with (the socket a
  // restart handed over, or the one of the service's socket unit: |from_service_manager|),
  // taken at the first refresh when it listens on the agent's address and closed either way.
  explicit WebPortHold(std::optional<std::string> handed = std::nullopt,
                       bool from_service_manager = false);

  // The listener for the address and port the agent reads from |config_path| now; none when it
  // cannot be held.
  std::optional<int> refresh(const std::filesystem::path& config_path);
  // The agent |program| binds the port itself: the supervisor lets go of it.
  void release(const std::filesystem::path& program);

 private:
  // Each reason once, until the port is held again.
  void report(std::string line);

  std::optional<std::string> handed_;
  bool from_service_manager_ = false;
  platform::TcpListener listener_;
  std::string bind_;
  std::uint16_t port_ = 0;
  std::string reported_;
};

// A socket on the web port of |config_path| opened beside the one the running |supervisor| (its
// process id) holds, for the supervisor that replaces it; none when that supervisor holds no
// socket there or it cannot be joined (an earlier build's), and the next supervisor listens
// itself once it can.
std::optional<platform::TcpListener> join_web_port(const std::filesystem::path& config_path,
                                                   std::uint32_t supervisor);

// Hands |joined| (when there is one) to the supervisor started with |options|, as fd 3 named by
// TARNBECK_WEB_LISTENER_FD; without one the variable is emptied, never a number this program
// inherited itself.
void hand_web_port_to_successor(const std::optional<platform::TcpListener>& joined,
                                platform::ChildOptions& options);

}  // namespace tarnbeck::cli
