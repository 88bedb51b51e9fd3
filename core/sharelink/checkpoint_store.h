// OVERVIEW: the package checkpoint of one staging upload: a directory in the pending directory
// that keeps what an interrupted folder package upload needs to go on with the very same bytes.
//
//   <root>/<label>-<hash>.package-v1/     0700, every file 0600
//     metadata.json         package id, upload geometry (key fingerprint, never the key),
//                           bound archive identity, whether the index upload may have started
//     parts.log             72-byte records "TBPD" + part (BE32) + BLAKE3 of the part's bytes +
//                           BLAKE3 of the first 40 bytes; a torn tail is cut at opening
//     sidecar_put_started   the marker that the index upload may have started
//     records/, sidecar/    checkpoint_records.h, checkpoint_sidecar.h
//
//   package_geometry       the geometry of an upload (part count, key fingerprint)
//   PackageCheckpoint::open_package_checkpoint  create (temporary directory renamed without
//   replacing) or reopen
//                          (sweep leftovers, check the geometry, recover parts.log)
//   append_part_digest     record a part before it is sent; the same part with other bytes fails
//   bind_archive_identity  first call records it, later calls compare
//   mark_sidecar_put_started  metadata flag first, then the marker file
//
// Blocking file work on the calling thread. One handle is shared by the tasks of one attempt:
// the metadata lock guards the metadata and every publish of metadata.json, the part lock the
// digest map and every append; no operation holds both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/blake3_hasher.h"
#include "core/cloud/records/share_link_package.h"
#include "core/codec/describe.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

struct PackageCheckpointGeometry {
  std::string staging_id;
  std::string layout = "indexed-v1";
  std::uint64_t part_size = 0;
  std::uint64_t archive_size = 0;
  std::uint32_t expected_part_count = 0;
  std::uint64_t total_entries = 0;
  bool encrypted = false;
  std::optional<std::string> archive_key_fingerprint;  // 64 hex, exactly when encrypted
  bool operator==(const PackageCheckpointGeometry&) const = default;
};
EP_RECORD(PackageCheckpointGeometry, EP_FIELD(staging_id, "stagingId"), EP_FIELD(layout, "layout"),
          EP_FIELD(part_size, "partSize"), EP_FIELD(archive_size, "archiveSize"),
          EP_FIELD(expected_part_count, "expectedPartCount"),
          EP_FIELD(total_entries, "totalEntries"), EP_FIELD(encrypted, "encrypted"),
          EP_FIELD(archive_key_fingerprint, "archiveKeyFingerprint").skip_if_none());

struct PackageCheckpointMetadata {
  std::uint32_t schema_version = 1;
  std::string package_id;
  PackageCheckpointGeometry geometry;
  std::optional<cloud::ShareLinkArchiveIdentity> archive_identity;
  bool sidecar_put_started = false;
  bool operator==(const PackageCheckpointMetadata&) const = default;
};
EP_RECORD(PackageCheckpointMetadata, EP_FIELD(schema_version, "schemaVersion"),
          EP_FIELD(package_id, "packageId"), EP_FIELD(geometry, "geometry"),
          EP_FIELD(archive_identity, "archiveIdentity").skip_if_none(),
          EP_FIELD(sidecar_put_started, "sidecarPutStarted").defaulted());

inline constexpr std::uint64_t kCheckpointMetadataLimit = 65536;
inline constexpr std::size_t kPartRecordSize = 72;

// Errors: "Invalid package checkpoint part size", "Package checkpoint part count overflow".
std::expected<PackageCheckpointGeometry, UploadError> package_geometry(
    std::string staging_id, std::uint64_t part_size, std::uint64_t archive_size,
    std::uint64_t total_entries, const std::optional<crypto::Key32>& key);

// The compact JSON of metadata.json.
std::string write_checkpoint_metadata(const PackageCheckpointMetadata& metadata);
// metadata.json (or a geometry inside another file) read strictly; "Package checkpoint {label}
// is corrupt" on any failure.
std::expected<PackageCheckpointMetadata, UploadError> parse_checkpoint_metadata(
    std::string_view text, std::string_view label);

// One part log record.
std::string part_log_record(std::uint32_t part, const Blake3Digest& digest);

class PackageCheckpoint {
 public:
  static std::expected<std::shared_ptr<PackageCheckpoint>, UploadError> open_package_checkpoint(
      const std::filesystem::path& root, const PackageCheckpointGeometry& geometry);

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& package_id() const { return package_id_; }

  PackageCheckpointMetadata metadata() const;
  std::map<std::uint32_t, Blake3Digest> part_digests() const;

  // Errors: "Package checkpoint part number is invalid", "Package checkpoint part {} digest
  // mismatch" (permanent), "Failed to append package checkpoint part digest", "Failed to sync
  // package checkpoint part digest" (retryable).
  std::expected<void, UploadError> append_part_digest(std::uint32_t part, std::string_view bytes);
  // Errors: "Package archive identity mismatch", the publish failures.
  std::expected<void, UploadError> bind_archive_identity(
      const cloud::ShareLinkArchiveIdentity& identity);
  // Errors: the publish failures, "Package sidecar exposure marker is corrupt", "Failed to read
  // package sidecar exposure marker".
  std::expected<void, UploadError> mark_sidecar_put_started();

  PackageCheckpoint(std::filesystem::path dir, PackageCheckpointMetadata metadata,
                    std::map<std::uint32_t, Blake3Digest> parts);

 private:
  std::expected<void, UploadError> publish_metadata_locked(const PackageCheckpointMetadata& next);

  const std::filesystem::path dir_;
  const std::string package_id_;
  mutable std::mutex metadata_mu_;
  PackageCheckpointMetadata metadata_;
  mutable std::mutex parts_mu_;
  std::map<std::uint32_t, Blake3Digest> parts_;
};

using CheckpointHandle = std::shared_ptr<PackageCheckpoint>;

// Reads parts.log: whole records checked, a torn tail cut back (and synced) after every whole
// record passed. Errors as the table of the store.
std::expected<std::map<std::uint32_t, Blake3Digest>, UploadError> recover_part_log(
    const std::filesystem::path& log, std::uint32_t part_count);

}  // namespace tarnbeck::sharelink
