// OVERVIEW: run_package_parts, the streaming multipart upload of a folder package: checks the
// folder again against its plan ("Source package changed since multipart plan" when it
// differs), then runs the ZIP producer (zip_stream.h) on a blocking thread and the part
// uploader (part_uploader.h) beside it over one bounded channel of cap_parts_in_flight parts.
// Every part of the archive is produced; only the parts with a URL are sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/http_client.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/part_uploader.h"
#include "core/sharelink/upload_error.h"
#include "core/sharelink/zip_stream.h"

namespace tarnbeck {
class BlockingPool;
}

namespace tarnbeck::sharelink {

inline constexpr std::string_view kPlanChangedText = "Source package changed since multipart plan";

struct PackagePartsInput {
  PackageScan plan;
  std::vector<std::pair<std::uint32_t, std::string>> urls;
  std::uint64_t part_size = 0;
  ShareProgressFn progress;
  std::uint64_t already_uploaded = 0;
  std::optional<crypto::Key32> key;
  bool keep_scan_order = true;
  std::uint64_t concurrency = kDefaultPartConcurrency;
  std::shared_ptr<cloud::HttpClient> client;
  std::shared_ptr<BlockingPool> pool;
  double time_scale = 1.0;
};

struct PackagePartsResult {
  std::vector<UploadedPart> parts;
  std::vector<PackageIndexRecord> index;
  std::uint64_t archive_size = 0;
  std::uint32_t part_count = 0;
};

boost::asio::awaitable<std::expected<PackagePartsResult, UploadError>> run_package_parts(
    PackagePartsInput input);

}  // namespace tarnbeck::sharelink
