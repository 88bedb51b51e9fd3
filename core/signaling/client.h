// OVERVIEW: SignalingClient, the agent's one WebSocket connection to the cloud's signaling
// service ("{base}/api/signaling/{id}?role=agent&token={token}", ws:// for http://, wss:// for
// https://). Over it the cloud hands the agent its tasks and the agent reports progress, one
// SignalingMessage per text frame.
//
//   auto events = make_signaling_event_channel();
//   auto client = SignalingClient::new_signaling_client(executor, options, events);
//   spawn_detached(executor, first_connect(client), "signaling-connect");  // connect_signaling()
//   ... co_await client->send_signaling_message(std::move(message));
//   client->set_auto_reconnect(false);                                     // at shutdown
//
// The client runs by itself once connect_signaling() was called: one task serves the connection
// (queued messages out, frames in, WebSocket pings answered, a JSON "ping" every 30 s, the
// connection given up at the second keep-alive tick without a "pong"), and when a connection
// cannot be made or is lost a reconnect loop retries with a back-off of 1000 ms doubling to
// 120000 ms, until the server rejects the endpoint (HTTP 401, 403, 404) or auto-reconnect is off.
// A rejected endpoint stays disconnected until update_token() brings a new token.
//
// Connection changes and received messages go to the event channel, in order, as SignalingEvent
// values (core/signaling/event.h). The endpoint token, content keys and the credentials of
// presigned URLs never reach a log line or an error text.
//
// Thread-safe: every operation may be called from any thread or coroutine. The client's own
// tasks run on a strand of the executor given to create().
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/signaling/event.h"
#include "core/signaling/message.h"
#include "core/signaling/nat_offer.h"
#include "core/signaling/sender.h"
#include "core/signaling/websocket.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::signaling {

struct SignalingClientOptions {
  // The cloud base URL, as the cloud API client uses it ("https://..."); "https://" becomes
  // "wss://" and "http://" becomes "ws://", anything else is used unchanged.
  std::string server_url;
  std::string endpoint_id;
  std::string token;    // the endpoint token: a secret, sent only in the URL's query
  std::string peer_id;  // this agent's peer id, sent in "register"
  // Bound on the whole opening handshake (name resolution, TCP, TLS, HTTP upgrade).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
  // Speed-up of the client's waits (keep-alive period, back-off, handshake time-out): a wait of
  // d lasts d / time_scale of real time. Log lines and error texts show the unscaled values.
  // REQUIRES: >= 1.
  double time_scale = 1.0;
  // PEM file of the certificate authorities trusted for wss://. Empty: the system's store
  // (OpenSSL's default paths, which honour SSL_CERT_FILE).
  std::string ca_file;
  // Test hook: makes the WebSocket connections in place of connect_websocket (websocket.h).
  std::function<boost::asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>>(
      WebSocketConnectOptions)>
      connect_for_testing;
};

class SignalingClient final : public SignalingSender,
                              public transfer::ProgressReporter,
                              public std::enable_shared_from_this<SignalingClient> {
 public:
  static constexpr std::chrono::seconds kKeepAlivePeriod{30};
  static constexpr std::uint32_t kMissedPongLimit = 2;
  static constexpr std::size_t kOutboundCapacity = 100;
  static constexpr std::uint64_t kFirstReconnectDelayMs = 1000;
  static constexpr std::uint64_t kMaxReconnectDelayMs = 120000;
  // Received frames larger than this end the connection before they are buffered.
  static constexpr std::size_t kMaxFrameBytes = std::size_t{16} << 20;

  // Builds the client: not connected, auto-reconnect on. Nothing runs until connect_signaling().
  // |event_tx| receives the client's events; it may be closed at any time (events are then
  // dropped). REQUIRES: options.time_scale >= 1, event_tx != nullptr.
  static std::shared_ptr<SignalingClient> new_signaling_client(
      boost::asio::any_io_executor executor, SignalingClientOptions options,
      std::shared_ptr<SignalingEventChannel> event_tx);
  ~SignalingClient() override;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // The first connection: connects under the handshake time-out, sends "register" and starts
  // the connection task; does not wait for the cloud's "registered". On a transient failure
  // (and auto-reconnect on) a background reconnect loop takes over; a rejection (HTTP 401, 403,
  // 404) starts none. Returns the connect error or the error of sending "register".
  boost::asio::awaitable<Result<void>> connect_signaling();

  // Whether a failed or lost connection is followed by reconnect attempts. Turning it off
  // neither closes the current connection nor interrupts a wait; it takes effect when the
  // connection ends or at the next attempt.
  void set_auto_reconnect(bool value);

  // The token the next connect uses. If reconnecting stopped because the server rejected the
  // endpoint and auto-reconnect is on, starts reconnecting again (first attempt after 1000 ms).
  void update_token(std::string new_token);

  // True from a successful handshake until that connection ends (also before "registered").
  boost::asio::awaitable<bool> is_connected();

  // Queues |message| on the live connection; success means queued, not delivered. Waits while
  // the queue holds kOutboundCapacity messages. Errors: "Not connected" (no connection; the
  // message is dropped at once), "channel closed" (the connection ended). Logs nothing.
  boost::asio::awaitable<Result<void>> send_signaling_message(SignalingMessage message);

  // SignalingSender: the same as send_signaling_message.
  boost::asio::awaitable<Result<void>> send_message(SignalingMessage message) override;

  // ProgressReporter: sends "transfer-progress" with the update's fields and "source".
  boost::asio::awaitable<Result<void>> send_transfer_progress(const transfer::KvBody& update,
                                                              std::string_view source) override;

  // Sends "connect-request" / "connect-response" with this endpoint's id as "fromEndpointId"
  // and this agent's peer id as "peerId".
  boost::asio::awaitable<Result<void>> send_connect_request(
      std::string request_id, std::optional<std::string> target_endpoint_id,
      std::vector<std::string> multiaddrs, std::optional<NatTraversalOffer> nat);
  boost::asio::awaitable<Result<void>> send_connect_response(
      std::string request_id, std::optional<std::string> target_endpoint_id,
      std::vector<std::string> multiaddrs, std::optional<NatTraversalOffer> nat);

  struct State;  // shared with the client's tasks

 private:
  explicit SignalingClient(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The signaling URL of |server_url|: the scheme mapped as SignalingClientOptions says, then
// "/api/signaling/{id}?role=agent&token={token}" with id and token percent-encoded (every byte
// outside A-Z a-z 0-9 - . _ ~). A base URL ending in "/" keeps its slash.
std::string signaling_url(std::string_view server_url, std::string_view endpoint_id,
                          std::string_view token);
// The same URL as it may be logged: the token shows as "<redacted>".
std::string signaling_url_for_log(std::string_view server_url, std::string_view endpoint_id);

}  // namespace tarnbeck::signaling
