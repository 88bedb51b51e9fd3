// OVERVIEW: the "records" of a package checkpoint: the index entries the ZIP stream produced
// (offsets, sizes, CRC-32), kept so that a later attempt whose archive is committed need not
// stream the whole archive again; and the two consistency checks of a folder package.
//
//   records/metadata.json   {schemaVersion, packageId, geometry, entryCount, storedSize, blake3}
//   records/entries.json    the entries as a compact JSON array, at most 64 MiB
//
//   load_checkpoint_records     none, or the entries checked against checkpoint and scan
//   publish_checkpoint_records  built in ".records.tmp-{uuid}", renamed without replacing; equal
//                               entries again are a no-op, other entries are refused
//   check_checkpoint_records    the entries are exactly what the ZIP layout makes of the scan
//   check_dispatch_summary      the cloud's package summary agrees with the scan (error text)
//
// Blocking file work; the metadata lock is taken only to copy values out. Callers run the
// operations of one checkpoint one after another (loading sweeps unfinished publications).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/describe.h"
#include "core/sharelink/checkpoint_store.h"
#include "core/sharelink/package_index.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/upload_error.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

struct PackageRecordsMetadata {
  std::uint32_t schema_version = 1;
  std::string package_id;
  PackageCheckpointGeometry geometry;
  std::uint64_t entry_count = 0;
  std::uint64_t stored_size = 0;
  std::string blake3;
  bool operator==(const PackageRecordsMetadata&) const = default;
};
EP_RECORD(PackageRecordsMetadata, EP_FIELD(schema_version, "schemaVersion"),
          EP_FIELD(package_id, "packageId"), EP_FIELD(geometry, "geometry"),
          EP_FIELD(entry_count, "entryCount"), EP_FIELD(stored_size, "storedSize"),
          EP_FIELD(blake3, "blake3"));

std::expected<std::optional<std::vector<PackageIndexEntryV1>>, UploadError> load_checkpoint_records(
    const PackageCheckpoint& checkpoint, const PackageScan& scan);

std::expected<void, UploadError> publish_checkpoint_records(
    const PackageCheckpoint& checkpoint, const PackageScan& scan,
    const std::vector<PackageIndexEntryV1>& entries);

std::expected<void, UploadError> check_checkpoint_records(
    const PackageScan& scan, const std::vector<PackageIndexEntryV1>& entries);

// "Package dispatch summary mismatch: dispatch indexVersion=…; scanned indexVersion=1, …".
std::optional<std::string> check_dispatch_summary(const PackageScan& scan,
                                                  const signaling::FolderPackageSummary& summary);

}  // namespace tarnbeck::sharelink
