// OVERVIEW: the user push channel: a receive-only WebSocket at "/api/user-channel" under the
// cloud API base URL, through which the cloud reaches this endpoint outside signaling.
//
// run_user_channel connects, calls |on_connected| after every successful connection, hands
// every JSON text message to |on_message|, and reconnects whenever the connection fails or
// ends: 1 s after a connection that ended normally, else after a delay that doubles with every
// failure in a row (1, 2, 4, ... 32, then 60 s). It never sends a message of its own and never
// gives up. The endpoint token travels in the address's query and reaches log lines only
// through redact_url_token. Log lines begin "[UserChannel]".
//
// Both callbacks run on the client's task between two reads and must return promptly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::agent::services {

inline constexpr char kUserChannelTarget[] = "tarnbeck_agent::user_channel";

struct UserChannelClient {
  std::string api_url;
  std::string token;  // non-empty
  std::function<void(nlohmann::json)> on_message;
  std::function<void()> on_connected;  // may be empty
  // Every reconnect delay is divided by this (>= 1); log lines show the real delay.
  double time_scale = 1.0;
  std::string ca_file;  // wss://: trusted authorities; empty: the system's store
};

// The channel's address: trailing "/" removed, "https://" -> "wss://", "http://" -> "ws://",
// then "/api/user-channel?token=" and the token as stored.
std::string build_user_channel_url(std::string_view api_url, std::string_view token);

// The delay that follows |delay_ms| after one more failure: doubled, capped at 60000.
std::uint32_t next_reconnect_delay_ms(std::uint32_t delay_ms);

// One connection: ends normally when the server closes or the stream ends, else with the error
// text ("connect failed: ...", "read error: ...").
boost::asio::awaitable<Result<void>> connect_and_listen(const UserChannelClient& client);

// Runs for the life of the process.
boost::asio::awaitable<void> run_user_channel(std::shared_ptr<UserChannelClient> client);

// The "type" shown in the debug line of one message: the top-level string "type" of an object,
// else "<unknown>".
std::string user_channel_message_type(const nlohmann::json& value);

}  // namespace tarnbeck::agent::services
