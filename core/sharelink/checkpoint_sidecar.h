// OVERVIEW: the "sidecar" of a package checkpoint: the exact stored bytes of the package index
// with the archive identity they were built for. Once the index upload may have started, these
// bytes are the only index that may ever be sent for the package.
//
//   sidecar/metadata.json   {schemaVersion, packageId, archiveIdentity, storedSize, blake3}
//   sidecar/body.bin        the stored index, 1 byte to 64 MiB
//
//   load_checkpoint_sidecar     none, or the sidecar checked against the checkpoint
//   publish_checkpoint_sidecar  built in ".sidecar.tmp-{uuid}", renamed without replacing; the
//                               same content again is a no-op, other content is refused
//   ensure_sidecar_unexposed    fails unless the checkpoint shows for certain that no index
//                               upload began
//
// Blocking file work; the metadata lock is taken only to copy values out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/cloud/records/share_link_package.h"
#include "core/codec/describe.h"
#include "core/sharelink/checkpoint_store.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

struct PackageSidecarMetadata {
  std::uint32_t schema_version = 1;
  std::string package_id;
  cloud::ShareLinkArchiveIdentity archive_identity;
  std::uint64_t stored_size = 0;
  std::string blake3;
  bool operator==(const PackageSidecarMetadata&) const = default;
};
EP_RECORD(PackageSidecarMetadata, EP_FIELD(schema_version, "schemaVersion"),
          EP_FIELD(package_id, "packageId"), EP_FIELD(archive_identity, "archiveIdentity"),
          EP_FIELD(stored_size, "storedSize"), EP_FIELD(blake3, "blake3"));

struct PackageSidecar {
  PackageSidecarMetadata metadata;
  Bytes body;
};

inline constexpr std::string_view kSidecarExposedText =
    "Package exact sidecar bytes are unavailable after exposure may have started";
inline constexpr std::string_view kSidecarIdentityText = "Package sidecar identity mismatch";
inline constexpr std::string_view kStoredIndexSizeText =
    "Package index stored representation must be from 1 byte through 64 MiB";

std::expected<std::optional<PackageSidecar>, UploadError> load_checkpoint_sidecar(
    const PackageCheckpoint& checkpoint);

std::expected<PackageSidecar, UploadError> publish_checkpoint_sidecar(
    PackageCheckpoint& checkpoint, const cloud::ShareLinkArchiveIdentity& identity,
    const Bytes& stored);

std::expected<void, UploadError> ensure_sidecar_unexposed(const PackageCheckpoint& checkpoint);

}  // namespace tarnbeck::sharelink
