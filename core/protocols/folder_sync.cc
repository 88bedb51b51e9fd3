/*
 * Reads and writes folder-sync requests and answers, as text or as frames. A request error is
 * trimmed of its line and column when it concerns a member, and the frame reader goes through the
 * same text reader, so both give the same message. Answers go straight to the codec and keep its
 * messages.
 */
#include "core/protocols/folder_sync.h"

namespace tarnbeck::protocols {
namespace {

constexpr std::string_view kAtLine = " at line ";

// Whether a reading error concerns the request's tag or the JSON text itself, and so keeps the
// place where reading stopped, rather than one of the chosen variant's members.
bool keeps_position(std::string_view message) {
  // Must come before the general test at the end, which would drop the position of every missing
  // or duplicate field.
  if (message.starts_with("missing field `action`") ||
      message.starts_with("duplicate field `action`")) {
    return true;
  }
  // Type errors are settled here by their ending: "expected u32" concerns a member and loses its
  // position.
  if (message.starts_with("invalid type: ")) {
    return message.ends_with(", expected variant identifier") ||
           message.ends_with(", expected internally tagged enum FolderSyncRequest");
  }
  // No member of a request is an enumeration: only the tag names variants.
  if (message.starts_with("unknown variant ")) return true;
  // Texts not listed here, such as "trailing characters", keep their position, so a new kind of
  // member error has to be added to lose it.
  return !(message.starts_with("missing field ") || message.starts_with("duplicate field ") ||
           message.starts_with("invalid value: ") || message.starts_with("invalid length "));
}

}  // namespace

FolderSyncResponse folder_sync_error_response(std::string reason) {
  FolderSyncResponse r;
  r.success = false;
  r.data = SyncEmpty{};
  r.error = std::move(reason);
  return r;
}

Result<FolderSyncRequest> deserialize_folder_sync_request(std::string_view text) {
  auto read = codec::read<FolderSyncRequest>(text);
  if (read) return read;
  Error error = std::move(read).error();
  // The last match is taken because a message may quote input that itself contains this text.
  const auto at = error.message.rfind(kAtLine);
  if (at != std::string::npos && !keeps_position(std::string_view(error.message).substr(0, at))) {
    error.message.resize(at);
  }
  return error;
}

Result<FolderSyncResponse> deserialize_folder_sync_response(std::string_view text) {
  return codec::read<FolderSyncResponse>(text);
}

Result<FolderSyncResponseData> deserialize_folder_sync_response_data(std::string_view text) {
  return codec::read<FolderSyncResponseData>(text);
}

asio::awaitable<Result<FolderSyncRequest>> read_folder_sync_request(ByteStream& s) {
  auto body = co_await read_frame(s, kFolderSyncRequestLimit);
  if (!body) co_return std::move(body).error();
  auto request = deserialize_folder_sync_request(*body);
  // Only the message is carried over; the error itself is rebuilt as invalid stream data.
  if (!request) co_return invalid_data(std::move(request).error().message);
  co_return std::move(*request);
}

asio::awaitable<Result<FolderSyncResponse>> read_folder_sync_response(ByteStream& s) {
  co_return co_await read_record_frame<FolderSyncResponse>(s, kFolderSyncResponseLimit);
}

// The coroutine holds only a reference, so the caller must keep the request alive until the write
// ends.
asio::awaitable<Result<void>> write_folder_sync_request(ByteStream& s,
                                                        const FolderSyncRequest& request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_folder_sync_response(ByteStream& s,
                                                         const FolderSyncResponse& response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
