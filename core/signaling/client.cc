#include "core/signaling/client.h"

#include <boost/asio/strand.hpp>

#include "core/base/error.h"

namespace tarnbeck::signaling {

struct SignalingClient::State {
  boost::asio::any_io_executor executor;
  SignalingClientOptions options;
  std::shared_ptr<SignalingEventChannel> events;
  std::atomic<bool> auto_reconnect{true};
};

std::shared_ptr<SignalingClient> SignalingClient::create(
    boost::asio::any_io_executor executor, SignalingClientOptions options,
    std::shared_ptr<SignalingEventChannel> events) {
  auto state = std::make_shared<State>();
  state->executor = boost::asio::make_strand(executor);
  state->options = std::move(options);
  state->events = std::move(events);
  return std::shared_ptr<SignalingClient>(new SignalingClient(std::move(state)));
}

SignalingClient::SignalingClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalingClient::~SignalingClient() = default;

boost::asio::awaitable<Result<void>> SignalingClient::connect_signaling() {
  co_return Error(Errc::kUnavailable, "signaling connection not available yet");
}

void SignalingClient::set_auto_reconnect(bool value) { state_->auto_reconnect = value; }

void SignalingClient::update_token(std::string new_token) {
  state_->options.token = std::move(new_token);
}

boost::asio::awaitable<bool> SignalingClient::is_connected() { co_return false; }

boost::asio::awaitable<Result<void>> SignalingClient::send_signaling_message(SignalingMessage) {
  co_return Error(Errc::kUnavailable, "Not connected");
}

boost::asio::awaitable<Result<void>> SignalingClient::send_message(SignalingMessage message) {
  return send_signaling_message(std::move(message));
}

boost::asio::awaitable<Result<void>> SignalingClient::send_transfer_progress(
    const transfer::KvBody&, std::string_view) {
  co_return Error(Errc::kUnavailable, "Not connected");
}

boost::asio::awaitable<Result<void>> SignalingClient::send_connect_request(
    std::string, std::optional<std::string>, std::vector<std::string>,
    std::optional<NatTraversalOffer>) {
  co_return Error(Errc::kUnavailable, "Not connected");
}

boost::asio::awaitable<Result<void>> SignalingClient::send_connect_response(
    std::string, std::optional<std::string>, std::vector<std::string>,
    std::optional<NatTraversalOffer>) {
  co_return Error(Errc::kUnavailable, "Not connected");
}

std::string signaling_url(std::string_view server_url, std::string_view endpoint_id,
                          std::string_view token) {
  return std::string(server_url) + "/api/signaling/" + std::string(endpoint_id) +
         "?role=agent&token=" + std::string(token);
}

std::string signaling_url_for_log(std::string_view server_url, std::string_view endpoint_id) {
  return signaling_url(server_url, endpoint_id, "<redacted>");
}

}  // namespace tarnbeck::signaling
