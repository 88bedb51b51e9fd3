#include "apps/endpoint/agent/services/user_channel_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/path_ids.h"
#include "core/signaling/websocket.h"

namespace tarnbeck::agent::services {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kFirstDelayMs = 1000;
constexpr std::uint32_t kMaxDelayMs = 60000;
// What the WebSocket layer reports when the peer ended the stream without a close frame.
constexpr std::string_view kEndOfStream = "End of file";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string build_user_channel_url(std::string_view api_url, std::string_view token) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  std::string url(api_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  // Percent-encoded like every query value: a token holding "&" or "#" would otherwise end the
  // value early, and the log's redaction with it.
  url += "/api/user-channel?token=";
  url += cloud::percent_encode_component(token);
  return url;
}

std::uint32_t next_reconnect_delay_ms(std::uint32_t delay_ms) {
  const std::uint64_t doubled = std::uint64_t{delay_ms} * 2;
  return doubled >= kMaxDelayMs ? kMaxDelayMs : static_cast<std::uint32_t>(doubled);
}

std::string user_channel_message_type(const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return "<unknown>";
}

asio::awaitable<Result<void>> connect_and_listen(const UserChannelClient& client) {
  const std::string url = build_user_channel_url(client.api_url, client.token);
  EP_LOG_INFO(kUserChannelTarget, "[UserChannel] connecting to {}", redact_url_token(url));
  signaling::WebSocketConnectOptions options;
  options.url = url;
  options.ca_file = client.ca_file;
  auto connected = co_await signaling::connect_websocket(std::move(options));
  if (!connected) {
    co_return Error(Errc::kIo, "connect failed: " + connected.error().error.message);
  }
  std::shared_ptr<signaling::WebSocket> socket = connected->socket;
  EP_LOG_INFO(kUserChannelTarget, "[UserChannel] connected");
  if (client.on_connected) client.on_connected();
  for (;;) {
    signaling::WebSocketFrame frame = co_await socket->read();
    switch (frame.kind) {
      case signaling::WebSocketFrame::Kind::kText: {
        nlohmann::json value;
        std::string parse_error;
        try {
          value = nlohmann::json::parse(frame.data);
        } catch (const nlohmann::json::exception& e) {
          parse_error = e.what();
        }
        if (!parse_error.empty()) {
          EP_LOG_WARN(kUserChannelTarget, "[UserChannel] non-JSON msg: {} ({} bytes)", parse_error,
                      frame.data.size());
          break;
        }
        EP_LOG_DEBUG(kUserChannelTarget, "[UserChannel] msg type={}",
                     user_channel_message_type(value));
        if (client.on_message) client.on_message(std::move(value));
        break;
      }
      case signaling::WebSocketFrame::Kind::kBinary:
        break;
      case signaling::WebSocketFrame::Kind::kClose:
        EP_LOG_INFO(kUserChannelTarget, "[UserChannel] closed by server: {}", frame.data);
        socket->close();
        co_return ok();
      case signaling::WebSocketFrame::Kind::kError:
        socket->close();
        if (frame.data == kEndOfStream) co_return ok();
        co_return Error(Errc::kIo, "read error: " + frame.data);
    }
  }
}

asio::awaitable<void> run_user_channel(std::shared_ptr<UserChannelClient> client) {
  std::uint32_t delay_ms = kFirstDelayMs;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Result<void> ended = co_await connect_and_listen(*client);
    if (ended) {
      delay_ms = kFirstDelayMs;
    } else {
      EP_LOG_WARN(kUserChannelTarget, "[UserChannel] connection error: {} \u2014 reconnect in {}ms",
                  ended.error().message, delay_ms);
    }
    const double scale = client->time_scale > 1.0 ? client->time_scale : 1.0;
    timer.expires_after(std::chrono::microseconds(
        static_cast<std::int64_t>(static_cast<double>(delay_ms) * 1000.0 / scale)));
    co_await timer.async_wait(asio::use_awaitable);
    delay_ms = next_reconnect_delay_ms(delay_ms);
  }
}

}  // namespace tarnbeck::agent::services
