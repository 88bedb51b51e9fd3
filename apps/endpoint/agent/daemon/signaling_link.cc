#include "apps/endpoint/agent/daemon/signaling_link.h"

#include <mutex>
#include <vector>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/http_client.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kSignalingLinkLog[] = "tarnbeck_agent::daemon";

asio::awaitable<void> first_connect(std::shared_ptr<signaling::SignalingClient> client) {
  Result<void> connected = co_await client->connect_signaling();
  if (connected) {
    EP_LOG_INFO(kSignalingLinkLog, "Connected to signaling server");
  } else {
    EP_LOG_WARN(kSignalingLinkLog,
                "Initial signaling connect failed (auto-reconnect will retry): {}",
                connected.error().to_string());
  }
}

// The client has no close operation: it lives until the process ends, and its connection task
// stays parked on the client's own queues when the runtime stops (it is never resumed). Those
// tasks and the client's state hold each other; keeping the client reachable for the rest of
// the process says what its lifetime is, instead of leaving a cycle behind at exit.
void keep_until_exit(std::shared_ptr<signaling::SignalingClient> client) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<signaling::SignalingClient>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(client));
}

}  // namespace

std::shared_ptr<SignalingLink> SignalingLink::create(asio::any_io_executor ex,
                                                     const DaemonConfig& config,
                                                     std::string peer_id, double time_scale) {
  std::shared_ptr<SignalingEventQueue> signaling_event_queue =
      signaling::make_signaling_event_channel();
  signaling::SignalingClientOptions options;
  options.server_url = config.api_url;
  options.endpoint_id = config.endpoint_id;
  options.token = config.endpoint_token;
  options.peer_id = std::move(peer_id);
  options.time_scale = time_scale;
  options.ca_file = cloud::ca_file_from_environment().value_or(std::string());
  std::shared_ptr<signaling::SignalingClient> client =
      signaling::SignalingClient::new_signaling_client(ex, std::move(options),
                                                       signaling_event_queue);
  keep_until_exit(client);
  return std::make_shared<SignalingLink>(std::move(ex), std::move(signaling_event_queue),
                                         std::move(client));
}

void SignalingLink::start_first_connect() {
  spawn_detached(ex_, first_connect(client_), "signaling connect");
}

asio::awaitable<bool> SignalingLink::connected() const {
  co_return co_await client_->is_connected();
}

void SignalingLink::update_token(std::string token) { client_->update_token(std::move(token)); }

void SignalingLink::stop_reconnecting() { client_->set_auto_reconnect(false); }

void SignalingLink::close_events() { signaling_event_queue_->close(); }

void log_signaling_health(bool connected) {
  if (!connected) {
    EP_LOG_WARN(kSignalingLinkLog,
                "[Daemon] Signaling is disconnected — browser connections will fail until "
                "reconnected");
  }
  EP_LOG_DEBUG(kSignalingLinkLog, "[Daemon] Health: signaling={}, connections={}",
               connected ? "connected" : "disconnected", 0);
}

}  // namespace tarnbeck::agent
