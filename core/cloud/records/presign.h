// OVERVIEW: presigned object-store URLs.
//
//   PresignUploadKeyData / PresignDownloadKeyData  data of POST "/api/storage/presign/upload" /
//                                                  "/download": one URL for one object key
//   BatchPresignUrl                                one URL of a batch and which item it is for
//                                                  ("index": chunk index, or position of the
//                                                  key in the request counted from 0)
//   BatchPresignUploadData / BatchPresignDownloadData
//                                                  data of POST "/api/storage/r2/presign-upload"
//                                                  / "-download": the URLs, in any order, and the
//                                                  manifest's URL when asked for
//
// Presigned URLs carry their signature in the query: never log them. The debug forms show each
// URL without its query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"

namespace tarnbeck::cloud {

// Debug forms of presigned URLs: the URL with its query (and any credential left in it)
// replaced by "<redacted>"; scheme, host and path stay.
void debug_presigned_url(codec::DebugWriter& d, const std::string& url);
void debug_presigned_url_option(codec::DebugWriter& d, const std::optional<std::string>& url);

struct PresignUploadKeyData {
  std::string url;
  std::string expires_at;  // read, not used
  std::string key;         // read, not used
  bool operator==(const PresignUploadKeyData&) const = default;
};
EP_RECORD(PresignUploadKeyData, EP_FIELD(url, "url").debug_with(&debug_presigned_url),
          EP_FIELD(expires_at, "expiresAt"), EP_FIELD(key, "key"));

struct PresignDownloadKeyData {
  std::string url;
  std::string expires_at;
  std::string key;
  bool operator==(const PresignDownloadKeyData&) const = default;
};
EP_RECORD(PresignDownloadKeyData, EP_FIELD(url, "url").debug_with(&debug_presigned_url),
          EP_FIELD(expires_at, "expiresAt"), EP_FIELD(key, "key"));

struct BatchPresignUrl {
  std::uint32_t index = 0;
  std::string url;
  bool operator==(const BatchPresignUrl&) const = default;
};
EP_RECORD(BatchPresignUrl, EP_FIELD(index, "index"),
          EP_FIELD(url, "url").debug_with(&debug_presigned_url));

struct BatchPresignUploadData {
  std::vector<BatchPresignUrl> urls;
  std::optional<std::string> manifest_url;
  bool operator==(const BatchPresignUploadData&) const = default;
};
EP_RECORD(BatchPresignUploadData, EP_FIELD(urls, "urls"),
          EP_FIELD(manifest_url, "manifestUrl").debug_with(&debug_presigned_url_option));

struct BatchPresignDownloadData {
  std::vector<BatchPresignUrl> urls;
  std::optional<std::string> manifest_url;
  bool operator==(const BatchPresignDownloadData&) const = default;
};
EP_RECORD(BatchPresignDownloadData, EP_FIELD(urls, "urls"),
          EP_FIELD(manifest_url, "manifestUrl").debug_with(&debug_presigned_url_option));

// Matches the URLs of an upload batch to the chunk indexes that were asked for and gives the URL
// of each requested chunk. Every entry must name a requested chunk, once, with a non-empty URL,
// and every requested chunk must get one; a one-chunk request is checked the same way (its entry
// must carry that chunk's index).
// Errors (kProtocol unless noted):
//   kInvalidInput "Duplicate chunk index in upload presign request" (|requested| repeats one)
//   "No presigned URL returned" (no entry at all)
//   "Upload presign response returned unrequested chunk {index}"
//   "Upload presign response returned an empty URL for chunk {index}"
//   "Upload presign response returned duplicate chunk {index}"
//   "Upload presign response returned {received}/{requested} requested URLs"
Result<std::map<std::uint32_t, std::string>> match_upload_presign_urls(
    std::span<const std::uint32_t> requested, const std::vector<BatchPresignUrl>& urls);

// The URL of the entry whose index is |index| (the first when several), or null.
const std::string* find_presigned_url(const std::vector<BatchPresignUrl>& urls,
                                      std::uint32_t index);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::PresignUploadKeyData)
EP_CODEC_EXTERN(tarnbeck::cloud::PresignDownloadKeyData)
EP_CODEC_EXTERN(tarnbeck::cloud::BatchPresignUrl)
EP_CODEC_EXTERN(tarnbeck::cloud::BatchPresignUploadData)
EP_CODEC_EXTERN(tarnbeck::cloud::BatchPresignDownloadData)
