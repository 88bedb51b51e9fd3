// OVERVIEW: the file-operation protocol ("/tarnbeck/fileops/1.0.0"): FileOpsRequest (tagged by
// "operation": "rename", "mkdir", "copy", "move", "delete", "checksum"), FileOpsResponse, and
// the protocol's codec.
//
// Every request field is text and required, except "destShareId" of "copy" and "move" (absent
// or null: the source share; in the array form it may be left off when nothing follows).
// Answers: "success" always, "error" and "checksum" only when they hold a value.
//
// Frame limits: 1,048,576 bytes each way ("Request too large", "Response too large").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/codec.h"
#include "core/protocols/frame.h"

namespace tarnbeck::protocols {

inline constexpr FrameLimit kFileOpsRequestLimit{1048576, "Request too large"};
inline constexpr FrameLimit kFileOpsResponseLimit{1048576, "Response too large"};

struct FileOpsRename {
  std::string share_id;
  std::string path;
  std::string new_name;
  bool operator==(const FileOpsRename&) const = default;
};
EP_RECORD(FileOpsRename, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"),
          EP_FIELD(new_name, "newName"));

struct FileOpsMkdir {
  std::string share_id;
  std::string path;
  bool operator==(const FileOpsMkdir&) const = default;
};
EP_RECORD(FileOpsMkdir, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"));

struct FileOpsCopy {
  std::string share_id;
  std::optional<std::string> dest_share_id;
  std::string source_path;
  std::string dest_path;
  bool operator==(const FileOpsCopy&) const = default;
};
EP_RECORD(FileOpsCopy, EP_FIELD(share_id, "shareId"),
          EP_FIELD(dest_share_id, "destShareId").defaulted().skip_if_none(),
          EP_FIELD(source_path, "sourcePath"), EP_FIELD(dest_path, "destPath"));

struct FileOpsMove {
  std::string share_id;
  std::optional<std::string> dest_share_id;
  std::string source_path;
  std::string dest_path;
  bool operator==(const FileOpsMove&) const = default;
};
EP_RECORD(FileOpsMove, EP_FIELD(share_id, "shareId"),
          EP_FIELD(dest_share_id, "destShareId").defaulted().skip_if_none(),
          EP_FIELD(source_path, "sourcePath"), EP_FIELD(dest_path, "destPath"));

struct FileOpsDelete {
  std::string share_id;
  std::string path;
  bool operator==(const FileOpsDelete&) const = default;
};
EP_RECORD(FileOpsDelete, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"));

struct FileOpsChecksum {
  std::string share_id;
  std::string path;
  bool operator==(const FileOpsChecksum&) const = default;
};
EP_RECORD(FileOpsChecksum, EP_FIELD(share_id, "shareId"), EP_FIELD(path, "path"));

struct FileOpsRequest : std::variant<FileOpsRename, FileOpsMkdir, FileOpsCopy, FileOpsMove,
                                     FileOpsDelete, FileOpsChecksum> {
  using variant::variant;
};
EP_TAGGED_UNION(FileOpsRequest, "operation", EP_CASE(FileOpsRename, "rename", "Rename"),
                EP_CASE(FileOpsMkdir, "mkdir", "Mkdir"), EP_CASE(FileOpsCopy, "copy", "Copy"),
                EP_CASE(FileOpsMove, "move", "Move"), EP_CASE(FileOpsDelete, "delete", "Delete"),
                EP_CASE(FileOpsChecksum, "checksum", "Checksum"));

struct FileOpsResponse {
  bool success = false;
  std::optional<std::string> error;
  // SHA-256 of the file as 64 lower-case hexadecimal characters.
  std::optional<std::string> checksum;
  bool operator==(const FileOpsResponse&) const = default;
};
EP_RECORD(FileOpsResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FIELD(error, "error"),
          EP_FIELD(checksum, "checksum"));

// The refusal answer: "success" false and |reason| in "error", nothing else.
FileOpsResponse file_ops_error_response(std::string reason);

// The variant index (0 to 5) of an "operation" word; errors: Errc::kCorrupt with the
// unknown-variant text listing the six words.
Result<std::size_t> visit_file_ops_tag(std::string_view word);

Result<FileOpsRequest> parse_file_ops_request(std::string_view text);
Result<FileOpsRequest> deserialize_file_ops_request(const nlohmann::json& value);
Result<FileOpsResponse> deserialize_file_ops_response(std::string_view text);
std::string serialize_file_ops_response(const FileOpsResponse& response);
nlohmann::json file_ops_response_value(const FileOpsResponse& response);

asio::awaitable<Result<FileOpsRequest>> read_file_ops_request(ByteStream& s);
asio::awaitable<Result<FileOpsResponse>> read_file_ops_response(ByteStream& s);
asio::awaitable<Result<void>> write_file_ops_request(ByteStream& s, FileOpsRequest request);
asio::awaitable<Result<void>> write_file_ops_response(ByteStream& s, FileOpsResponse response);

}  // namespace tarnbeck::protocols
