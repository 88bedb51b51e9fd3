#include "apps/endpoint/cli/supervisor/web_port_hold.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <utility>

#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/log.h"
#include "core/config/config_store.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

Result<WebPortAddress> agent_web_address(const fs::path& config_path) {
  auto cfg = config::load_config_or_default(config_path);
  if (!cfg) return std::move(cfg).error();
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(cfg->web_bind, ec);
  return WebPortAddress{ec ? std::string("127.0.0.1") : parsed.to_string(), cfg->web_port};
}

WebPortHold::WebPortHold(std::optional<std::string> handed, bool from_service_manager)
    : handed_(std::move(handed)), from_service_manager_(from_service_manager) {}

std::optional<int> WebPortHold::refresh(const fs::path& config_path) {
  auto where = agent_web_address(config_path);
  if (!where) {
    report(fmt::format("[supervisor] Not holding the web port for the agent: {}",
                       where.error().to_string()));
    listener_.close();
    return std::nullopt;
  }
  if (handed_) {
    const auto taken = platform::take_handed_listener(handed_, where->bind, where->port);
    platform::drop_handed_listener(handed_);
    handed_.reset();
    if (taken && where->port != 0) {
      listener_ = platform::TcpListener(*taken);
      bind_ = where->bind;
      port_ = where->port;
      EP_LOG_INFO(
          kSupervisorLog, "[supervisor] Holding the web port {}:{} for the agent ({})", bind_,
          port_,
          from_service_manager_ ? "the service's socket" : "handed over by the supervisor before");
      return listener_.fd();
    }
    if (taken) platform::close_handed_copy(*taken);
  }
  if (listener_.held() && where->bind == bind_ && where->port == port_) return listener_.fd();
  listener_.close();
  bind_ = where->bind;
  port_ = where->port;
  if (port_ == 0) return std::nullopt;  // a port of the system's choosing is the agent's own
  auto opened = platform::TcpListener::listen(bind_, port_,
                                              platform::TcpListener::Sharing::kFirstOfOwnAccount);
  if (!opened) {
    report(fmt::format(
        "[supervisor] Could not hold the web port {}:{} for the agent ({}); the agent listens "
        "on it itself once it can.",
        bind_, port_, opened.error().to_string()));
    return std::nullopt;
  }
  listener_ = std::move(*opened);
  reported_.clear();
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Holding the web port {}:{} for the agent", bind_,
              port_);
  return listener_.fd();
}

void WebPortHold::release(const fs::path& program) {
  if (!listener_.held()) return;
  listener_.close();
  report(
      fmt::format("[supervisor] {} does not take the web port's listener; leaving port {} to it.",
                  program.string(), port_));
}

void WebPortHold::report(std::string line) {
  if (line == reported_) return;
  EP_LOG_WARN(kSupervisorLog, "{}", line);
  reported_ = std::move(line);
}

std::optional<platform::TcpListener> join_web_port(const fs::path& config_path,
                                                   std::uint32_t supervisor) {
  auto where = agent_web_address(config_path);
  if (!where || where->port == 0) return std::nullopt;
  // Only beside this configuration's own supervisor: a port shared with any other program of
  // the account (another configuration's agent) is none of its to hand on.
  const auto holders = platform::listening_port_owner(where->port).pids;
  if (std::find(holders.begin(), holders.end(), supervisor) == holders.end()) return std::nullopt;
  auto joined = platform::TcpListener::listen(where->bind, where->port,
                                              platform::TcpListener::Sharing::kBesideOwnAccount);
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

void hand_web_port_to_successor(const std::optional<platform::TcpListener>& joined,
                                platform::ChildOptions& options) {
  if (joined && joined->held()) options.pass_fd = joined->fd();
  options.env.emplace_back(
      platform::kHandedListenerEnv,
      options.pass_fd ? std::to_string(platform::kHandedListenerFd) : std::string());
}

}  // namespace tarnbeck::cli
