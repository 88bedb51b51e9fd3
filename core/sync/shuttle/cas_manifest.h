// OVERVIEW: the content-addressed manifest of one synced folder: every directory and file under
// the root with its size, modification time and ordered chunk ids, and the micro-packs in which
// small chunks travel. The sender seals and publishes it; the receiver parses it and compares
// it with a manifest of its destination built the same way.
//
// Entry paths are relative, '/'-separated UTF-8; a directory's key ends with '/'. Chunk and
// pack ids are 64 lower-case hex characters. The JSON text is compact, keys in declaration
// order, maps in ascending byte order, empty `packs`, `chunk_sizes` and `chunk_zstd` left
// out, so one manifest always yields the same bytes (the fingerprint depends on it).
//
// Every function works on values the caller owns; build_cas_manifest reads files and belongs
// on the blocking pool. Every error is Errc::kCorrupt (kIo for file failures) with the texts
// given below; causes sit beneath their outer message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/sync/shuttle/content_chunker.h"
#include "platform/folder_access.h"

namespace tarnbeck::shuttle {

inline constexpr std::uint64_t kMaxPackSize = 33'554'432;
// The longest chunk the chunker cuts (16 MiB); a manifest naming a longer one is refused.
inline constexpr std::uint64_t kMaxChunkSize = kDefaultChunking.max_size;
inline constexpr std::uint32_t kManifestMode = 420;  // 0644, written for files and directories

struct CasFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint32_t mode = kManifestMode;
  bool is_dir = false;
  std::vector<std::string> chunks;
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<bool> chunk_zstd;
  bool operator==(const CasFile&) const = default;
};
EP_RECORD(CasFile, EP_FIELD(size, "size"), EP_FIELD(mtime_ms, "mtime_ms"), EP_FIELD(mode, "mode"),
          EP_FIELD(is_dir, "is_dir").defaulted(), EP_FIELD(chunks, "chunks"),
          EP_FIELD(chunk_sizes, "chunk_sizes").defaulted().skip_if_empty(),
          EP_FIELD(chunk_zstd, "chunk_zstd").defaulted().skip_if_empty());

struct CasPackSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const CasPackSlice&) const = default;
};
EP_RECORD(CasPackSlice, EP_FIELD(offset, "offset"), EP_FIELD(length, "length"));

struct CasPack {
  std::uint64_t size = 0;
  std::map<std::string, CasPackSlice> chunks;
  bool operator==(const CasPack&) const = default;
};
EP_RECORD(CasPack, EP_FIELD(size, "size"), EP_FIELD(chunks, "chunks"));

struct CasManifest {
  std::uint32_t schema_version = 1;
  std::string endpoint_id;
  std::uint64_t version = 0;
  std::map<std::string, CasFile> files;
  std::map<std::string, CasPack> packs;
  bool operator==(const CasManifest&) const = default;
};
EP_RECORD(CasManifest, EP_FIELD(schema_version, "schema_version"),
          EP_FIELD(endpoint_id, "endpoint_id"), EP_FIELD(version, "version"),
          EP_FIELD(files, "files"), EP_FIELD(packs, "packs").defaulted().skip_if_empty());

// Compact JSON text. Errors: "serialize CasManifest" over the writer's error.
Result<std::string> serialize_cas_manifest(const CasManifest& manifest);
// Reads, checks the schema ("unsupported manifest schema <n>"), validates, then drops the
// shell's folder-view entries (desktop.ini, "Icon\r") and renormalises when any went.
// Errors: "deserialize CasManifest" over the reader's error, and validate_cas_manifest's.
Result<CasManifest> parse_cas_manifest(std::string_view text);
// The manifest invariants; the first failing check is returned. Among them: "file manifest
// entry <path> has a chunk size <n> above the 16777216 byte limit".
Result<void> validate_cas_manifest(const CasManifest& manifest);
// Drops pack slices no file references and packs left empty; schema 2 with packs, else 1.
void normalize_cas_manifest(CasManifest& manifest);
// BLAKE3 hex of the text with version 0 and no compression flags.
std::string cas_manifest_fingerprint(const CasManifest& manifest);
std::unordered_set<std::string> referenced_chunk_ids(const CasManifest& manifest);
std::unordered_set<std::string> cas_pack_ids(const CasManifest& manifest);
// Exactly 64 characters of 0-9 and a-f. Errors: "invalid chunk hash: <text>".
Result<void> check_chunk_hash(std::string_view text);

// Modification time in milliseconds as the manifest records it: 0 before the epoch.
std::int64_t manifest_mtime_ms(std::int64_t sec, std::uint32_t nsec);

// A file the plan could not take over from the base manifest and which must be read.
struct PendingFile {
  std::string rel_path;
  std::filesystem::path path;  // absolute, to read
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  FileIdentity identity;
};
struct ShuttleEntries {
  CasManifest manifest;               // directories, taken-over files, the base's packs
  std::vector<PendingFile> to_chunk;  // walk order
};
// Walks |root| and starts its manifest. A file is taken over from |base| (with its chunk
// lists) when its mtime_ms is above 0 and not whole seconds and the base has a file of the same
// path, size and mtime_ms. Errors: the walk's, and "share walk incomplete (<n> error(s)):
// <texts joined by "; ">" when the walk could not read some entry; no partial plan. With
// |reader| only what that account could read is walked (sync::walk_source).
Result<ShuttleEntries> collect_shuttle_entries(
    const std::filesystem::path& root, const std::string& endpoint_id, std::uint64_t version,
    const CasManifest* base, std::shared_ptr<const platform::AccountAccess> reader = nullptr);

// Plans and hashes a whole folder. Errors: "open <path>" over the system error, "source file
// changed while building shuttle manifest: <rel path>", "chunk <path>" over a read error.
Result<CasManifest> build_cas_manifest(const std::filesystem::path& root,
                                       const std::string& endpoint_id, std::uint64_t version,
                                       const ChunkingParams& params, const CasManifest* base);

}  // namespace tarnbeck::shuttle
