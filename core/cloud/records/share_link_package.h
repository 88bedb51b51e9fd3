// OVERVIEW: the records of a share-link package's last stretch.
//
//   ShareLinkArchiveIdentity     data of POST ".../agent/complete-archive"; also
//                                "assembledObject" of ShareLinkUploadResumeInfo and the
//                                "archiveIdentity" the package checkpoint keeps on disk. Written
//                                compact, "etag" then "storedSize". The etag is opaque: escapes
//                                decoded, nothing trimmed or unquoted, compared byte for byte.
//   ShareLinkPackageIndexUpload  data of POST ".../agent/presign-package-index": the index's
//                                object key (must be exactly kPackageIndexKey) and a presigned
//                                PUT URL (held for one step, never persisted or logged)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/cloud/records/presign.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

inline constexpr std::string_view kPackageIndexKey = "_package-index.v1";

struct ShareLinkArchiveIdentity {
  std::string etag;
  std::uint64_t stored_size = 0;  // the archive's size, not the index's
  bool operator==(const ShareLinkArchiveIdentity&) const = default;
};
EP_RECORD(ShareLinkArchiveIdentity, EP_FIELD(etag, "etag"), EP_FIELD(stored_size, "storedSize"));

struct ShareLinkPackageIndexUpload {
  std::string key;
  std::string url;
  bool operator==(const ShareLinkPackageIndexUpload&) const = default;
};
EP_RECORD(ShareLinkPackageIndexUpload, EP_FIELD(key, "key"),
          EP_FIELD(url, "url").debug_with(&debug_presigned_url));

// Refuses an index upload answer whose key is not exactly kPackageIndexKey (byte for byte,
// nothing before or after it). Errors: kProtocol "Cloud package index key mismatch".
Result<void> check_package_index_key(const ShareLinkPackageIndexUpload& answer);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkArchiveIdentity)
EP_CODEC_EXTERN(tarnbeck::cloud::ShareLinkPackageIndexUpload)
