// OVERVIEW: the agent's "share-link" commands: calculate-zip-size, upload (one PUT of a
// temporary archive) and upload-multipart (the streaming archive sent in parts to presigned
// URLs). Each writes exactly one JSON result object on standard output on success and its
// progress on standard error; a failure is returned as its message (the caller prints it).
// The presigned URLs never appear in any output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

namespace tarnbeck::sharelink {

struct ShareLinkCliCommand {
  enum class Kind { kUpload, kUploadMultipart, kCalculateZipSize };
  Kind kind = Kind::kCalculateZipSize;
  std::string source;
  std::string presigned_url;          // upload
  std::uint64_t part_size = 8388608;  // upload-multipart
  std::string part_urls_file;         // upload-multipart
};

boost::asio::awaitable<std::expected<void, std::string>> run_share_link_cli(
    ShareLinkCliCommand command);

}  // namespace tarnbeck::sharelink
