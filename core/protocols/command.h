// OVERVIEW: the command protocol ("/tarnbeck/command/1.0.0"): CommandRequest, CommandResponse,
// the two answer constructors and the protocol's codec.
//
// Request: "action" (text, required; any name: unknown commands are the handler's to answer),
// "payload" (any JSON value; absent and null both mean none; always written, null when none).
// Answer: "success" always, then "data" (any JSON value, null reads as none) and "error" only
// when present.
//
// Frame limits: 10,485,760 bytes each way ("Request too large", "Response too large").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/protocols/frame.h"

namespace tarnbeck::protocols {

inline constexpr FrameLimit kCommandRequestLimit{10485760, "Request too large"};
inline constexpr FrameLimit kCommandResponseLimit{10485760, "Response too large"};

struct CommandRequest {
  std::string action;
  std::optional<nlohmann::json> payload;
  bool operator==(const CommandRequest&) const = default;
};
EP_RECORD(CommandRequest, EP_FIELD(action, "action"), EP_FIELD(payload, "payload").defaulted());

struct CommandResponse {
  bool success = false;
  std::optional<nlohmann::json> data;
  std::optional<std::string> error;
  bool operator==(const CommandResponse&) const = default;
};
EP_RECORD(CommandResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FIELD(data, "data"),
          EP_FIELD(error, "error"));

CommandResponse command_error_response(std::string text);
CommandResponse command_value_response(nlohmann::json value);

// Reads a request relayed by the cloud as a JSON value: an object by the record rules, or an
// array [action] / [action, payload]. Array errors: "invalid length 0, expected struct
// CommandRequest with 2 elements", "invalid length {n}, expected fewer elements in array",
// "invalid type: {found}, expected a string". Errc::kCorrupt.
Result<CommandRequest> deserialize_command_request(const nlohmann::json& value);
Result<CommandRequest> parse_command_request(std::string_view text);
Result<CommandResponse> deserialize_command_response(std::string_view text);

asio::awaitable<Result<CommandRequest>> read_command_request(ByteStream& s);
asio::awaitable<Result<CommandResponse>> read_command_response(ByteStream& s);
asio::awaitable<Result<void>> write_command_request(ByteStream& s, CommandRequest request);
asio::awaitable<Result<void>> write_command_response(ByteStream& s, CommandResponse response);

}  // namespace tarnbeck::protocols
