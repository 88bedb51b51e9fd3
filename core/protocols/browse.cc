/*
 * Ties the browse records to the shared codec and to framed streams. Text and JSON values go
 * through the codec's readers and writers directly, while the stream functions read and write
 * whole frames, with a size limit for each direction of reading. Timestamps are formatted apart
 * from this, as text ready for a FileItem.
 */
#include "core/protocols/browse.h"

#include <chrono>

#include "core/base/rfc3339.h"

namespace tarnbeck::protocols {

BrowseResponse browse_error_response(std::string reason) {
  BrowseResponse r;
  r.success = false;
  r.error = std::move(reason);
  return r;
}

Result<BrowseRequest> parse_browse_request(std::string_view text) {
  return codec::read<BrowseRequest>(text);
}

Result<BrowseRequest> deserialize_browse_request(const nlohmann::json& value) {
  return codec::read_json_value<BrowseRequest>(value);
}

Result<BrowseResponse> deserialize_browse_response(std::string_view text) {
  return codec::read<BrowseResponse>(text);
}

nlohmann::json serialize_browse_response(const BrowseResponse& response) {
  return codec::to_json_value(response);
}

nlohmann::json serialize_file_item(const FileItem& item) { return codec::to_json_value(item); }

Result<FileItem> deserialize_file_item(std::string_view text) {
  return codec::read<FileItem>(text);
}

Result<std::optional<std::vector<FileItem>>> deserialize_file_item_list(std::string_view text) {
  return codec::read<std::optional<std::vector<FileItem>>>(text);
}

std::string format_modified_at(std::int64_t seconds, std::uint32_t nanos) {
  FractionDigits digits = FractionDigits::kNanos;
  // Zero has to be tested first: it also divides by 1000000 and would otherwise print ".000". The
  // coarser unit is tried before the finer, so 250000000 prints ".250" and 250001000 prints
  // ".250001".
  if (nanos == 0) {
    digits = FractionDigits::kSeconds;
  } else if (nanos % 1000000 == 0) {
    digits = FractionDigits::kMillis;
  } else if (nanos % 1000 == 0) {
    digits = FractionDigits::kMicros;
  }
  // The explicit cast is needed because chrono does not convert implicitly to a coarser tick.
  WallTime t{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                            std::chrono::nanoseconds(nanos))};
  return format_rfc3339(t, digits, UtcSuffix::kPlusZero);
}

asio::awaitable<Result<BrowseRequest>> read_browse_request(ByteStream& s) {
  co_return co_await read_record_frame<BrowseRequest>(s, kBrowseRequestLimit);
}

asio::awaitable<Result<BrowseResponse>> read_browse_response(ByteStream& s) {
  co_return co_await read_record_frame<BrowseResponse>(s, kBrowseResponseLimit);
}

// The record is taken by value so that it lives in the coroutine frame across suspensions; the
// stream is only referenced and must outlive the operation.
asio::awaitable<Result<void>> write_browse_request(ByteStream& s, BrowseRequest request) {
  co_return co_await write_record_frame(s, request);
}

asio::awaitable<Result<void>> write_browse_response(ByteStream& s, BrowseResponse response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
