// OVERVIEW: FolderManifest, the older manifest of a folder relayed through the object store
// (read only; the agent's own senders write bundle manifests).
//
// A file with "offsetInChunk" lies whole inside chunk "startChunk" at that offset (0 included);
// one without it spans chunks [startChunk, endChunk) of the transfer's chunk size. "checksum" is
// the BLAKE3 digest as 64 lower-case hexadecimal digits, compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct ManifestFileEntry {
  std::string path;  // relative to the folder; the receiver checks it before joining
  std::uint64_t size = 0;
  std::string checksum;
  std::uint32_t start_chunk = 0;
  std::uint32_t end_chunk = 0;
  std::optional<std::uint64_t> offset_in_chunk;
  bool operator==(const ManifestFileEntry&) const = default;
};
EP_RECORD(ManifestFileEntry, EP_FIELD(path, "path"), EP_FIELD(size, "size"),
          EP_FIELD(checksum, "checksum"), EP_FIELD(start_chunk, "startChunk"),
          EP_FIELD(end_chunk, "endChunk"), EP_FIELD(offset_in_chunk, "offsetInChunk").defaulted());

struct FolderManifest {
  std::uint32_t version = 0;
  std::uint32_t chunk_size = 0;  // read; placement uses the task's chunk size
  std::vector<ManifestFileEntry> files;
  std::uint32_t total_chunks = 0;
  std::uint64_t total_size = 0;
  bool operator==(const FolderManifest&) const = default;
};
EP_RECORD(FolderManifest, EP_FIELD(version, "version"), EP_FIELD(chunk_size, "chunkSize"),
          EP_FIELD(files, "files"), EP_FIELD(total_chunks, "totalChunks"),
          EP_FIELD(total_size, "totalSize"));

// True when |manifest_text| is a bundle manifest by its record shape: a JSON object whose
// "format" member is the text "bundle", or the positional form whose first element is "bundle".
// Anything else (a FolderManifest, unreadable text) is read as a FolderManifest.
bool is_bundle_manifest_text(std::string_view manifest_text);

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::ManifestFileEntry)
EP_CODEC_EXTERN(tarnbeck::cloud::FolderManifest)
