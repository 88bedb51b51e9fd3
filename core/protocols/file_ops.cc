/*
 * Binds the file-operation records to the shared codec and frame helpers, so that text, parsed
 * JSON and stream forms all follow the field tables of the header. Readers return either the
 * record or an error in a Result. The stream readers also pass a frame limit; the stream writers
 * pass none.
 */
#include "core/protocols/file_ops.h"

namespace tarnbeck::protocols {

FileOpsResponse file_ops_error_response(std::string reason) {
  FileOpsResponse r;
  r.success = false;
  r.error = std::move(reason);
  return r;
}

Result<std::size_t> visit_file_ops_tag(std::string_view word) {
  const auto& desc = codec::kDescription<FileOpsRequest>;
  // The position in the tag table becomes the variant index, so reordering the cases changes it:
  // "copy" matches at 2. The comparison is exact, so "Copy" falls through to the error.
  for (std::size_t i = 0; i < desc.tags.size(); ++i) {
    if (word == desc.tags[i]) return i;
  }
  std::string m = "unknown variant `";
  m += word;
  m += "`, expected ";
  m += codec::describe_names(desc.tags.data(), desc.tags.size());
  return codec::decode_error(std::move(m));
}

Result<FileOpsRequest> parse_file_ops_request(std::string_view text) {
  return codec::read<FileOpsRequest>(text);
}

Result<FileOpsRequest> deserialize_file_ops_request(const nlohmann::json& value) {
  return codec::read_json_value<FileOpsRequest>(value);
}

Result<FileOpsResponse> deserialize_file_ops_response(std::string_view text) {
  return codec::read<FileOpsResponse>(text);
}

std::string serialize_file_ops_response(const FileOpsResponse& response) {
  return codec::write(response);
}

nlohmann::json file_ops_response_value(const FileOpsResponse& response) {
  return codec::to_json_value(response);
}

asio::awaitable<Result<FileOpsRequest>> read_file_ops_request(ByteStream& s) {
  co_return co_await read_record_frame<FileOpsRequest>(s, kFileOpsRequestLimit);
}

asio::awaitable<Result<FileOpsResponse>> read_file_ops_response(ByteStream& s) {
  co_return co_await read_record_frame<FileOpsResponse>(s, kFileOpsResponseLimit);
}

// Taking the request by value lets the coroutine own it until the write ends, whatever happens to
// the caller's object.
asio::awaitable<Result<void>> write_file_ops_request(ByteStream& s, FileOpsRequest request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_file_ops_response(ByteStream& s, FileOpsResponse response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
