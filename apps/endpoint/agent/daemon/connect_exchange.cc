#include "apps/endpoint/agent/daemon/connect_exchange.h"

#include <utility>
#include <variant>

namespace tarnbeck::agent {

boost::asio::awaitable<void> handle_connect_message(nat::NatCoordinator& coordinator,
                                                    signaling::SignalingEvent message) {
  if (auto* request = std::get_if<signaling::events::ConnectRequest>(&message)) {
    signaling::events::ConnectRequest taken = std::move(*request);
    co_await coordinator.handle_connect_request(std::move(taken));
  } else if (auto* response = std::get_if<signaling::events::ConnectResponse>(&message)) {
    signaling::events::ConnectResponse taken = std::move(*response);
    co_await coordinator.handle_connect_response(std::move(taken));
  }
}

}  // namespace tarnbeck::agent
