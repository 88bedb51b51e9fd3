#include "core/protocols/download.h"

namespace tarnbeck::protocols {

void debug_payload_length(codec::DebugWriter& d, const std::optional<std::string>& v) {
  if (!v.has_value()) {
    d.raw("None");
    return;
  }
  d.raw("Some(<");
  d.raw(std::to_string(v->size()));
  d.raw(" bytes>)");
}

DownloadResponse download_error_response(std::string reason) {
  DownloadResponse r;
  r.success = false;
  r.error = std::move(reason);
  return r;
}

Result<DownloadRequest> deserialize_download_request(std::string_view text) {
  return codec::read<DownloadRequest>(text);
}

Result<DownloadResponse> deserialize_download_response(std::string_view text) {
  return codec::read<DownloadResponse>(text);
}

asio::awaitable<Result<DownloadRequest>> read_download_request(ByteStream& s) {
  co_return co_await read_record_frame<DownloadRequest>(s, kDownloadRequestLimit);
}

asio::awaitable<Result<DownloadResponse>> read_download_response(ByteStream& s) {
  co_return co_await read_record_frame<DownloadResponse>(s, kDownloadResponseLimit);
}

asio::awaitable<Result<void>> write_download_request(ByteStream& s, DownloadRequest request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_download_response(ByteStream& s, DownloadResponse response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
