// OVERVIEW: publishing one manifest version of a sender run: the manifest's compact JSON is
// sealed with the pair key, put under "sync/pairs/<pair>/manifests/endpoint-<endpoint>/v<n>.json"
// (never under the payload prefix), announced to the cloud, and kept in the chunk index as the
// pair's cached published manifest (the next run's planning base).
//
// A publish the cloud calls stale raises the locally recorded version to the cloud's, so the
// next run publishes above it, and fails with the "[code:stale_publish] ..." text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/chunk_upload.h"

namespace tarnbeck::shuttle {

struct PublishTimes {
  std::uint64_t manifest_upload_ms = 0;
  std::uint64_t publish_ms = 0;
};

// Errors: the serializer's, "encrypt manifest v<n>: <error>", "presign upload for manifest
// <key>: <error>", "presign_upload_key returned no data for manifest", the PUT's (label
// "manifest PUT failed for <key>"), "publish_sync_manifest: <error>", "publish_sync_manifest
// rejected: <text or 'unknown error'>", "[code:stale_publish] server already has manifest v<n|?>
// for pair <pair> (we sent v<n>); local version fast-forwarded, next round republishes", and the
// index's under "fast-forward published version after stale publish".
boost::asio::awaitable<Result<PublishTimes>> publish_manifest(const CasManifest& manifest,
                                                              const UploadContext& ctx,
                                                              std::string endpoint_id,
                                                              std::uint64_t version);

}  // namespace tarnbeck::shuttle
