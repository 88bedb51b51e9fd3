// OVERVIEW: upload_package_index, the last object of a folder package: the package index
// beside the committed archive, under the key "_package-index.v1".
//
//   1. prepare_package_index (blocking): bind the archive identity; reuse the checkpoint's
//      sidecar when there is one (the entries are then ignored), else refuse when an earlier
//      upload may have started, build the stored index and publish it as the sidecar
//   2. presign "presign-package-index" {"storedSize"} once; the key must be exact
//   3. mark the checkpoint: from here on only these bytes may ever be sent
//   4. PUT with up to 4 attempts (1 s, 3 s, 10 s jittered); 4xx but 408/429 stops at once
//
// Result: (archive etag, index version 1) for the package finalization.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/cloud/records/share_link_package.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/checkpoint_sidecar.h"
#include "core/sharelink/checkpoint_store.h"
#include "core/sharelink/package_index.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck {
class BlockingPool;
}

namespace tarnbeck::sharelink {

inline constexpr std::uint32_t kPackageIndexVersion = 1;

struct PackageIndexUploadInput {
  cloud::ShareLinkArchiveIdentity identity;
  std::vector<PackageIndexEntryV1> entries;
  std::string staging_id;
  CheckpointHandle checkpoint;
  std::uint64_t plaintext_size = 0;
  std::optional<crypto::Key32> key;
  std::shared_ptr<cloud::HttpClient> client;
  std::shared_ptr<BlockingPool> pool;
  double time_scale = 1.0;
};

struct PackageIndexPublished {
  std::string archive_etag;
  std::uint32_t version = kPackageIndexVersion;
};

// Step 1, blocking: the stored index bytes that every upload of this package sends.
std::expected<PackageSidecar, UploadError> prepare_package_index(
    PackageCheckpoint& checkpoint, const cloud::ShareLinkArchiveIdentity& identity,
    std::vector<PackageIndexEntryV1> entries, std::uint64_t plaintext_size,
    const std::optional<crypto::Key32>& key);

// REQUIRES: |api| outlives the call.
boost::asio::awaitable<std::expected<PackageIndexPublished, UploadError>> upload_package_index(
    const cloud::ApiClient& api, PackageIndexUploadInput input);

}  // namespace tarnbeck::sharelink
