// OVERVIEW: the browse protocol ("/tarnbeck/browse/1.0.0"): BrowseRequest (tagged by "action":
// "list", "stat", "search"), BrowseResponse, FileItem and FileType, and the protocol's codec.
//
// Requests: "shareId" and "path" (and "query" for a search) required; "page" 0 and "limit" 100
// when missing (null is refused); "lastSignature" optional. The tag may stand anywhere; unknown
// keys are skipped; the array form takes the fields by position ("page" and "limit" may run
// out, every other field must be given).
// Answers: "success" always, every other member only when it holds a value. A FileItem always
// writes its four members, "size" and "modifiedAt" as null when absent.
//
// Frame limits: a request above 1,048,576 bytes is refused with "Request too large", a response
// above 10,485,760 bytes with "Response too large".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/codec.h"
#include "core/protocols/frame.h"

namespace tarnbeck::protocols {

inline constexpr FrameLimit kBrowseRequestLimit{1048576, "Request too large"};
inline constexpr FrameLimit kBrowseResponseLimit{10485760, "Response too large"};

enum class FileType : std::uint8_t { kFile, kFolder, kSymlink };
EP_ENUM(FileType, {kFile, "file"}, {kFolder, "folder"}, {kSymlink, "symlink"});

struct FileItem {
  std::string name;
  FileType file_type = FileType::kFile;
  std::optional<std::uint64_t> size;
  // RFC 3339 text in UTC (format_modified_at).
  std::optional<std::string> modified_at;
  bool operator==(const FileItem&) const = default;
};
EP_RECORD(FileItem, EP_FIELD(name, "name"), EP_FIELD(file_type, "type"), EP_FIELD(size, "size"),
          EP_FIELD(modified_at, "modifiedAt"));

struct BrowseList {
  std::string share_id;
  std::string path;
  std::uint32_t page = 0;
  std::uint32_t limit = 100;
  std::optional<std::string> last_signature;
  bool operator==(const BrowseList&) const = default;
};
EP_RECORD(BrowseList, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"),
          EP_FIELD(page, "page").defaulted(), EP_FIELD(limit, "limit").defaulted(),
          EP_FIELD(last_signature, "lastSignature").skip_if_none());

struct BrowseStat {
  std::string share_id;
  std::string path;
  std::optional<std::string> last_signature;
  bool operator==(const BrowseStat&) const = default;
};
EP_RECORD(BrowseStat, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"),
          EP_FIELD(last_signature, "lastSignature").skip_if_none());

struct BrowseSearch {
  std::string share_id;
  std::string path;
  std::string query;
  std::uint32_t limit = 100;
  std::optional<std::string> last_signature;
  bool operator==(const BrowseSearch&) const = default;
};
EP_RECORD(BrowseSearch, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"),
          EP_FIELD(query, "query"), EP_FIELD(limit, "limit").defaulted(),
          EP_FIELD(last_signature, "lastSignature").skip_if_none());

struct BrowseRequest : std::variant<BrowseList, BrowseStat, BrowseSearch> {
  using variant::variant;
};
EP_TAGGED_UNION(BrowseRequest, "action", EP_CASE(BrowseList, "list", "List"),
                EP_CASE(BrowseStat, "stat", "Stat"), EP_CASE(BrowseSearch, "search", "Search"));

struct BrowseResponse {
  bool success = false;
  std::optional<std::vector<FileItem>> files;
  std::optional<FileItem> file;
  std::optional<std::uint32_t> total_count;
  std::optional<std::string> error;
  std::optional<std::string> signature;
  std::optional<bool> signature_changed;
  bool operator==(const BrowseResponse&) const = default;
};
EP_RECORD(BrowseResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FIELD(files, "files"),
          EP_FIELD(file, "file"), EP_FIELD(total_count, "totalCount"), EP_FIELD(error, "error"),
          EP_FIELD(signature, "signature"), EP_FIELD(signature_changed, "signatureChanged"));

// The refusal answer: "success" false and |reason| in "error", nothing else.
BrowseResponse browse_error_response(std::string reason);

// Readers of one request: from the JSON text of a frame (errors end in " at line L column C")
// and from a JSON value relayed by the cloud (no position). Errors: Errc::kCorrupt with the
// reader's text.
Result<BrowseRequest> parse_browse_request(std::string_view text);
Result<BrowseRequest> deserialize_browse_request(const nlohmann::json& value);
Result<BrowseResponse> deserialize_browse_response(std::string_view text);
// The answer as a JSON value (members in ascending name order, absent ones left out).
nlohmann::json serialize_browse_response(const BrowseResponse& response);
nlohmann::json serialize_file_item(const FileItem& item);
Result<FileItem> deserialize_file_item(std::string_view text);
// The "files" array: null reads as none; the first bad element fails the whole read.
Result<std::optional<std::vector<FileItem>>> deserialize_file_item_list(std::string_view text);

// "modifiedAt" of a time given as seconds and nanoseconds since the Unix epoch: UTC, to the
// second, then 3, 6 or 9 fraction digits (the fewest that show the time exactly) only when there
// is a fraction, then "+00:00". REQUIRES: 0 <= nanos < 1e9.
std::string format_modified_at(std::int64_t seconds, std::uint32_t nanos);

// The codec. The stack calls write request, read request, write response, read response; each
// operation reads or writes one frame and never closes the stream.
asio::awaitable<Result<BrowseRequest>> read_browse_request(ByteStream& s);
asio::awaitable<Result<BrowseResponse>> read_browse_response(ByteStream& s);
asio::awaitable<Result<void>> write_browse_request(ByteStream& s, BrowseRequest request);
asio::awaitable<Result<void>> write_browse_response(ByteStream& s, BrowseResponse response);

}  // namespace tarnbeck::protocols
