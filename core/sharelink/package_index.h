// OVERVIEW: the package index of a folder package: the document that names the stored archive
// and gives, for every file, where its bytes sit in the archive. The cloud reads the stored
// bytes, so their form is fixed here: compact JSON, and with a share-link key a sequence of
// AES-256-GCM records of 8 MiB plaintext chunks under a key derived from the share-link key.
//
//   serialize_package_index   index -> JSON text (at most 100,000 entries and 64 MiB)
//   build_package_index       index (+ key) -> stored form (at most 64 MiB)
//   parse_package_index_entry one entry record as the checkpoint keeps it
//   parse_package_index_entries  a JSON array of them
//   write_package_index_entry one entry record as compact JSON
//
// Pure: no file, no clock, no randomness; the same index and key always give the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::sharelink {

// One entry of the package index: a file with the offset of its data in the archive, its size
// and CRC-32; a directory with its path only (no trailing "/").
struct PackageIndexEntryV1 {
  std::string path;
  bool directory = false;
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  bool operator==(const PackageIndexEntryV1&) const = default;
};

struct PackageArchiveV1 {
  std::string etag;
  std::uint64_t plaintext_size = 0;
  std::uint64_t stored_size = 0;
  bool encrypted = false;  // writes "encryptionChunkSize" 8388608 when true
};

struct PackageIndexV1 {
  std::string package_id;
  PackageArchiveV1 archive;
  std::vector<PackageIndexEntryV1> entries;
};

inline constexpr std::size_t kPackageIndexMaxEntries = 100'000;
inline constexpr std::uint64_t kPackageIndexMaxBytes = 67'108'864;
inline constexpr std::uint64_t kPackageIndexChunk = 8'388'608;
inline constexpr std::string_view kPackageIndexKeyInfo = "tarnbeck-package-index-v1";

// Errors: "Package index exceeds the maximum of 100000 entries", "Package index stored
// representation exceeds 64 MiB".
std::expected<Bytes, std::string> serialize_package_index(const PackageIndexV1& index);

// Without a key the JSON text; with one the sealed records. Errors: those of
// serialize_package_index, "Package index stored representation exceeds 64 MiB" (sealed form),
// "package index key derivation failed", "Package index encryption failed at chunk {}".
std::expected<Bytes, std::string> build_package_index(const PackageIndexV1& index,
                                                      const std::optional<crypto::Key32>& key);

// The key the index is sealed under: HKDF-SHA256 without salt over the share-link key.
std::expected<crypto::Key32, std::string> package_index_key(const crypto::Key32& share_key);

// Compact JSON of one entry ("type" first). Appends to |out|.
void write_package_index_entry(const PackageIndexEntryV1& entry, std::string& out);

// Reads one entry: members in any order, unknown members ignored. Errors (a short text): a
// missing or unknown "type", a missing or repeated member, a wrong type or a value too wide.
std::expected<PackageIndexEntryV1, std::string> parse_package_index_entry(std::string_view json);
// A JSON array of entries, each read as above.
std::expected<std::vector<PackageIndexEntryV1>, std::string> parse_package_index_entries(
    std::string_view json);

}  // namespace tarnbeck::sharelink
