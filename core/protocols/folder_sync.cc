#include "core/protocols/folder_sync.h"

namespace tarnbeck::protocols {

FolderSyncResponse folder_sync_error_response(std::string reason) {
  FolderSyncResponse r;
  r.success = false;
  r.data = SyncEmpty{};
  r.error = std::move(reason);
  return r;
}

Result<FolderSyncRequest> deserialize_folder_sync_request(std::string_view text) {
  return codec::read<FolderSyncRequest>(text);
}

Result<FolderSyncResponse> deserialize_folder_sync_response(std::string_view text) {
  return codec::read<FolderSyncResponse>(text);
}

Result<FolderSyncResponseData> deserialize_folder_sync_response_data(std::string_view text) {
  return codec::read<FolderSyncResponseData>(text);
}

asio::awaitable<Result<FolderSyncRequest>> read_folder_sync_request(ByteStream& s) {
  co_return co_await read_record_frame<FolderSyncRequest>(s, kFolderSyncRequestLimit);
}

asio::awaitable<Result<FolderSyncResponse>> read_folder_sync_response(ByteStream& s) {
  co_return co_await read_record_frame<FolderSyncResponse>(s, kFolderSyncResponseLimit);
}

asio::awaitable<Result<void>> write_folder_sync_request(ByteStream& s,
                                                        const FolderSyncRequest& request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_folder_sync_response(ByteStream& s,
                                                         const FolderSyncResponse& response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
