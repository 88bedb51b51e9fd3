// OVERVIEW: how the receiver asks the cloud for presigned download URLs: the manifest URL of a
// transfer (early or final) and the batches of chunk indices whose URLs are asked for together.
// The URLs are secrets: never logged, never in an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/cloud/api_client.h"

namespace tarnbeck::objectstore {

inline constexpr std::uint32_t kPresignBatch = 200;

// One POST "/api/storage/r2/presign-download" with no indices and "includeManifest" true
// ("earlyManifest" true only for the early manifest). Errors:
//   "Failed to presign manifest: {}"   the request failed (the API error's text)
//   "Manifest presign failed: {}"      the envelope failed or carried no data
//   "No manifest URL returned"
boost::asio::awaitable<Expected<std::string, std::string>> presign_manifest_url(
    const cloud::ApiClient& api, std::string transfer_id, bool early);

struct ManifestUrls {
  std::string early;
  std::string final_manifest;
};

// The early and the final manifest URL, asked for at the same time (two presign_manifest_url
// requests that run together). The first failure of either ends the pair with its text; the
// other request is then stopped.
boost::asio::awaitable<Expected<ManifestUrls, std::string>> presign_manifest_urls(
    const cloud::ApiClient& api, std::string transfer_id);

// One POST "/api/storage/r2/presign-download" for the chunk URLs of |indices|: index -> URL.
// Errors: "Batch presign download failed: {}" (the request failed), "Batch presign failed: {}"
// (the envelope failed or carried no data).
boost::asio::awaitable<Expected<std::map<std::uint32_t, std::string>, std::string>>
presign_chunk_urls(const cloud::ApiClient& api, std::string transfer_id,
                   std::vector<std::uint32_t> indices);

// The indices first .. min(first + 200, total) - 1 (the end saturating at 2^32 - 1); empty when
// first is not below that end.
std::vector<std::uint32_t> presign_index_batch(std::uint32_t first, std::uint32_t total);

}  // namespace tarnbeck::objectstore
