// OVERVIEW: upload_package_parts, the streaming multipart upload of a folder package: checks the
// folder again against its plan ("Source package changed since multipart plan" when it
// differs), then runs the ZIP producer (zip_stream.h) on a blocking thread and the part
// uploader (part_uploader.h) beside it over one bounded channel of cap_parts_in_flight parts.
// Every part of the archive is produced; only the parts with a URL are sent. With a package
// checkpoint, every part's digest is recorded first (verify_package_stream checks them alone),
// and the archive's index records are published as soon as the stream is whole, before the
// uploader is waited for.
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
#include "core/sharelink/checkpoint_store.h"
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
  // When set, every part's digest is recorded before the part is handed on, and a part whose
  // bytes differ from the digest recorded by an earlier attempt stops the stream.
  CheckpointHandle checkpoint;
};

struct PackagePartsResult {
  std::vector<UploadedPart> uploaded_parts;
  std::vector<PackageIndexEntryV1> index_entries;
  std::uint64_t archive_bytes = 0;
  std::uint32_t part_count = 0;
};

boost::asio::awaitable<std::expected<PackagePartsResult, UploadError>> upload_package_parts(
    PackagePartsInput input);

// Streams the package's archive again without sending anything: every part's digest is checked
// against (or recorded in) the checkpoint, and the index records are published there. Blocking.
// Errors: "Invalid multipart part size: must be greater than zero", the stream's and the
// checkpoint's errors.
std::expected<std::vector<PackageIndexEntryV1>, UploadError> verify_package_stream(
    const PackageScan& scan, std::uint64_t part_size, const CheckpointHandle& checkpoint);

// A sender that records each part's digest in |checkpoint| first; |inner| may be empty.
PartSender recording_part_sender(CheckpointHandle checkpoint, PartSender inner);

}  // namespace tarnbeck::sharelink
