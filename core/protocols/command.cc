#include "core/protocols/command.h"

namespace tarnbeck::protocols {

CommandResponse command_error_response(std::string text) {
  CommandResponse r;
  r.success = false;
  r.error = std::move(text);
  return r;
}

CommandResponse command_value_response(nlohmann::json value) {
  CommandResponse r;
  r.success = true;
  r.data = std::move(value);
  return r;
}

Result<CommandRequest> deserialize_command_request(const nlohmann::json& value) {
  if (!value.is_array()) return codec::read_json_value<CommandRequest>(value);
  if (value.empty()) {
    return codec::decode_error("invalid length 0, expected struct CommandRequest with 2 elements");
  }
  // The elements are read in order before the array's length is checked: a wrong first
  // element is reported as such even when too many follow it.
  if (!value[0].is_string()) {
    // The element's own reader words the invalid-type text.
    auto r = codec::read_json_value<std::string>(value[0]);
    return std::move(r).error();
  }
  if (value.size() > 2) {
    return codec::decode_error("invalid length " + std::to_string(value.size()) +
                               ", expected fewer elements in array");
  }
  CommandRequest req;
  req.action = value[0].get<std::string>();
  if (value.size() == 2 && !value[1].is_null()) req.payload = value[1];
  return req;
}

Result<CommandRequest> parse_command_request(std::string_view text) {
  return codec::read<CommandRequest>(text);
}

Result<CommandResponse> deserialize_command_response(std::string_view text) {
  return codec::read<CommandResponse>(text);
}

asio::awaitable<Result<CommandRequest>> read_command_request(ByteStream& s) {
  co_return co_await read_record_frame<CommandRequest>(s, kCommandRequestLimit);
}

asio::awaitable<Result<CommandResponse>> read_command_response(ByteStream& s) {
  co_return co_await read_record_frame<CommandResponse>(s, kCommandResponseLimit);
}

asio::awaitable<Result<void>> write_command_request(ByteStream& s, CommandRequest request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_command_response(ByteStream& s, CommandResponse response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
