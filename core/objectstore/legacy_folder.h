// OVERVIEW: receive_legacy_folder, the folder receive of the older per-file manifest
// (cloud::FolderManifest): every file owns a run of whole chunks of the transfer's chunk size,
// except small files, which lie packed inside one chunk at an offset. Transfers in this form are
// plaintext and keep no sidecar: an attempt that ends starts over the next time.
//
// Every file is written under a temporary name beside its destination (".tb-<id>-<n>.part", n
// the entry's position) and renamed over its destination only once every file of the manifest
// matches its BLAKE3 checksum, so an ended or failed attempt leaves every existing file as it
// was and removes its temporary files. All files are opened below the destination folder's
// handle without following a link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/expected.h"
#include "core/cloud/records/folder_manifest.h"
#include "core/objectstore/receive_context.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::objectstore {

// Where the bytes of each chunk go, built from the entries in manifest order.
struct LegacyPlacement {
  struct Packed {
    std::size_t entry = 0;
    std::uint64_t offset = 0;  // inside the chunk
    std::uint64_t size = 0;
  };
  struct Regular {
    std::size_t entry = 0;
    std::uint64_t file_offset = 0;  // k x chunk size for the file's k-th chunk
  };
  std::map<std::uint32_t, std::vector<Packed>> packed;
  std::map<std::uint32_t, Regular> regular;  // a chunk claimed twice goes to the later entry
};

// Checks every entry against the chunk plan before anything is written and builds the
// placement. Errors (each names the entry):
//   the texts of transfer::validate_bundle_entry_path
//   "Packed entry {path} lies outside its chunk: offsetInChunk {} + size {} > chunk size {}"
//   "Legacy manifest entry {path} names chunk {} outside totalChunks {}"
//   "Legacy manifest entry {path} ends at chunk {} before its start chunk {}"
Expected<LegacyPlacement, std::string> plan_legacy_placement(const cloud::FolderManifest& manifest,
                                                             std::uint32_t chunk_size);

struct LegacyFolderInputs {
  std::string transfer_id;
  std::filesystem::path destination;                 // the folder itself; entry paths are below it
  std::uint32_t chunk_size = 0;                      // the transfer task's chunk size
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
};

// Downloads, verifies and places every file; on success the metrics and the "completed"
// update have been sent. Errors: the plan's texts, the disk-space text, "Failed to create dest
// dir: {}", "Failed to create dir {}: {}", "Failed to create {}: {}", "Failed to pre-allocate
// {}: {}", "Batch presign download failed: {}", "Batch presign failed: {}", "No presigned URL
// for chunk {}", the chunk texts ("Chunk {} download returned {}", "Chunk {} not available:
// ...", ...), "Packed entry {} lies outside chunk {} ({} bytes)", "Failed to open {}: {}",
// "Write failed: {}", "Truncate failed: {}", "Failed to hash for checksum: {}", "Checksum
// mismatch for {}: expected {}, got {}", the dest_name_conflict text and "Failed to rename {}
// to {}: {}". Storage errors carry "[disk_full] " / "[read_only_fs] " tags.
boost::asio::awaitable<Expected<void, std::string>> receive_legacy_folder(
    const R2ReceiveContext& ctx, const cloud::FolderManifest& manifest, LegacyFolderInputs in);

}  // namespace tarnbeck::objectstore
