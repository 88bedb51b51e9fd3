// OVERVIEW: the share-link upload request that the cloud sends as "share-link-task" and that
// the agent keeps, in the same written form, as a pending task file.
//
//   ShareLinkUploadRequest  what to upload for one share link, and how
//   ManifestFile            one file of a folder's manifest
//   ShareLinkManifest, FolderPackageSummary, MultipartConfig, PresignedUrlEntry
//                           the parts of the upload plan
//
// The debug forms never show the content key, the task authorisation ("<redacted>") nor the
// query strings of the presigned URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::signaling {

// Debug forms of secrets: a presigned URL with its query masked, and a content key.
void debug_presigned_url(codec::DebugWriter& d, const std::string& url);
void debug_presigned_urls(codec::DebugWriter& d, const std::vector<std::string>& urls);
void debug_content_key(codec::DebugWriter& d, const std::optional<std::string>& key);
// The task authorisation: Some("<redacted>") or None.
void debug_task_auth(codec::DebugWriter& d, const std::optional<crypto::EpkTaskAuthV1>& auth);

struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::int64_t> source_mtime_ms;  // ms since the Unix epoch
  bool operator==(const ManifestFile&) const = default;
};
EP_RECORD(ManifestFile, EP_FIELD(path, "path"), EP_FIELD(size, "size"),
          EP_FIELD(source_mtime_ms, "sourceMtimeMs").defaulted().skip_if_none());

struct ShareLinkManifest {
  std::vector<ManifestFile> files;
  std::uint64_t total_bytes = 0;
  bool operator==(const ShareLinkManifest&) const = default;
};
EP_RECORD(ShareLinkManifest, EP_FIELD(files, "files"), EP_FIELD(total_bytes, "totalBytes"));

struct FolderPackageSummary {
  std::uint32_t index_version = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t archive_size = 0;
  bool operator==(const FolderPackageSummary&) const = default;
};
EP_RECORD(FolderPackageSummary, EP_FIELD(index_version, "indexVersion"),
          EP_FIELD(total_entries, "totalEntries"), EP_FIELD(archive_size, "archiveSize"));

struct MultipartConfig {
  std::vector<std::string> part_urls;
  std::uint64_t part_size = 0;
  bool operator==(const MultipartConfig&) const = default;
};
EP_RECORD(MultipartConfig, EP_FIELD(part_urls, "partUrls").debug_with(&debug_presigned_urls),
          EP_FIELD(part_size, "partSize"));

struct PresignedUrlEntry {
  std::string key;
  std::string url;
  bool operator==(const PresignedUrlEntry&) const = default;
};
EP_RECORD(PresignedUrlEntry, EP_FIELD(key, "key"),
          EP_FIELD(url, "url").debug_with(&debug_presigned_url));

struct ShareLinkUploadRequest {
  std::string staging_id;
  std::string share_id;
  std::string path;
  bool is_folder = false;
  std::uint64_t chunk_size = 0;
  std::uint64_t file_size = 0;
  std::vector<PresignedUrlEntry> urls;
  std::optional<ShareLinkManifest> manifest;
  std::optional<FolderPackageSummary> package;
  std::optional<MultipartConfig> multipart;
  std::optional<std::string> encryption_key;  // the content key: a secret
  std::optional<std::int64_t> source_mtime_ms;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  bool operator==(const ShareLinkUploadRequest&) const = default;
};
EP_RECORD(
    ShareLinkUploadRequest, EP_FIELD(staging_id, "stagingId"), EP_FIELD(share_id, "shareId"),
    EP_FIELD(path, "path"), EP_FIELD(is_folder, "isFolder"), EP_FIELD(chunk_size, "chunkSize"),
    EP_FIELD(file_size, "fileSize"), EP_FIELD(urls, "urls").defaulted(),
    EP_FIELD(manifest, "manifest").skip_if_none(), EP_FIELD(package, "package").skip_if_none(),
    EP_FIELD(multipart, "multipart").skip_if_none(),
    EP_FIELD(encryption_key, "encryptionKey").skip_if_none().debug_with(&debug_content_key),
    EP_FIELD(source_mtime_ms, "sourceMtimeMs").defaulted().skip_if_none(),
    EP_FIELD(epk_task_auth, "epkTaskAuth").defaulted().skip_if_none().debug_with(&debug_task_auth));

// A pending task file's text: one request, or the reading error (with its position; secrets
// in the error text masked).
Result<ShareLinkUploadRequest> deserialize_share_link_upload_request(std::string_view text);
// The written form: compact JSON, members in declaration order.
std::string serialize_share_link_upload_request(const ShareLinkUploadRequest& request);

}  // namespace tarnbeck::signaling

EP_CODEC_EXTERN(tarnbeck::signaling::ShareLinkUploadRequest)
