// OVERVIEW: the download protocol ("/tarnbeck/download/1.0.0"): DownloadRequest,
// DownloadResponse and the protocol's codec.
//
// Request: "shareId" and "path" required; "streamId" (u32), "rangeStart" and "rangeEnd" (u64)
// optional, left out when absent. Answer: "success" always; "fileName", "fileSize", "data"
// (standard Base64 with padding), "error", "streamId" only when they hold a value. In the array
// form a request needs its first two fields, an answer its first five.
//
// Debug forms never show "data": only its length ("data: Some(<N bytes>)").
//
// Frame limits: a request above 1,048,576 bytes is refused with "Request too large", a response
// above 52,428,800 bytes with "Response too large".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/protocols/frame.h"

namespace tarnbeck::protocols {

inline constexpr FrameLimit kDownloadRequestLimit{1048576, "Request too large"};
inline constexpr FrameLimit kDownloadResponseLimit{52428800, "Response too large"};

// Debug form of an optional payload text: its length only.
void debug_payload_length(codec::DebugWriter& d, const std::optional<std::string>& v);

struct DownloadRequest {
  std::string share_id;
  std::string path;
  std::optional<std::uint32_t> stream_id;
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  bool operator==(const DownloadRequest&) const = default;
};
EP_RECORD(DownloadRequest, codec::kSkipNone, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"),
          EP_FIELD(stream_id, "streamId").defaulted(),
          EP_FIELD(range_start, "rangeStart").defaulted(),
          EP_FIELD(range_end, "rangeEnd").defaulted());

struct DownloadResponse {
  bool success = false;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> data;
  std::optional<std::string> error;
  std::optional<std::uint32_t> stream_id;
  bool operator==(const DownloadResponse&) const = default;
};
EP_RECORD(DownloadResponse, codec::kSkipNone, EP_FIELD(success, "success"),
          EP_FIELD(file_name, "fileName"), EP_FIELD(file_size, "fileSize"),
          EP_FIELD(data, "data").debug_with(&debug_payload_length), EP_FIELD(error, "error"),
          EP_FIELD(stream_id, "streamId").defaulted());

// The refusal answer: "success" false and |reason| in "error", nothing else.
DownloadResponse download_error_response(std::string reason);

Result<DownloadRequest> deserialize_download_request(std::string_view text);
Result<DownloadResponse> deserialize_download_response(std::string_view text);

asio::awaitable<Result<DownloadRequest>> read_download_request(ByteStream& s);
asio::awaitable<Result<DownloadResponse>> read_download_response(ByteStream& s);
asio::awaitable<Result<void>> write_download_request(ByteStream& s, DownloadRequest request);
asio::awaitable<Result<void>> write_download_response(ByteStream& s, DownloadResponse response);

}  // namespace tarnbeck::protocols
