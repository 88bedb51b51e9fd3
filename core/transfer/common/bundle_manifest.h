// OVERVIEW: the JSON records that describe a bundle: BundleEntry (one file), EncryptionMeta (the
// sealing block) and BundleManifest (the whole bundle).
//
// Every record reads strictly through the codec: object or positional-array form, unknown keys
// skipped, repeated keys refused, integer widths checked. A list of entries is written in the
// compact form manifests carry: [{"path":"F/a.txt","size":3},{"path":"F/b","size":0}].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/crypto/file_key_wrap.h"

namespace tarnbeck::transfer {

// One file of a bundle or of a direct pack: its path inside the bundle and its size in bytes.
struct BundleEntry {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const BundleEntry&) const = default;
};
EP_RECORD(BundleEntry, EP_FIELD(path, "path"), EP_FIELD(size, "size"));

// The sealing block of a manifest. A missing or null "ephemeral_pub" or "recipients" reads as
// none; in the array form the trailing "recipients" may be left out. This system writes only
// "ephemeral_pub" and "frame_size".
struct EncryptionMeta {
  std::optional<std::string> ephemeral_pub;
  std::uint32_t frame_size = 0;  // plaintext bytes per sealed frame; 0 counts as 1
  std::optional<std::vector<crypto::EnvelopeRecipient>> recipients;
  bool operator==(const EncryptionMeta&) const = default;
};
EP_RECORD(EncryptionMeta, EP_FIELD(ephemeral_pub, "ephemeral_pub").skip_if_none(),
          EP_FIELD(frame_size, "frame_size"),
          EP_FIELD(recipients, "recipients").defaulted().skip_if_none());

inline constexpr char kBundleFormat[] = "bundle";

// The manifest of a multi-file transfer. The reader accepts any "format" word; users of the
// manifest check for kBundleFormat. The array form has exactly seven elements.
struct BundleManifest {
  std::string format;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint64_t total_size = 0;
  std::optional<std::string> checksum;
  std::optional<EncryptionMeta> encryption;
  std::vector<BundleEntry> files;
  bool operator==(const BundleManifest&) const = default;
};
EP_RECORD(BundleManifest, EP_FIELD(format, "format"), EP_FIELD(chunk_size, "chunk_size"),
          EP_FIELD(total_chunks, "total_chunks"), EP_FIELD(total_size, "total_size"),
          EP_FIELD(checksum, "checksum").skip_if_none(),
          EP_FIELD(encryption, "encryption").skip_if_none(), EP_FIELD(files, "files"));

// The compact JSON array of |entries| ("[]" for none).
std::string write_bundle_entries(const std::vector<BundleEntry>& entries);

// Reads a JSON array of entries. Errors: kCorrupt with the reader's text.
Result<std::vector<BundleEntry>> read_bundle_entries(std::string_view json);

// Reads a whole manifest. Errors: kCorrupt with the reader's text.
Result<BundleManifest> deserialize_bundle_manifest(std::string_view json);

// Reads one encryption block; the optional form gives none for a JSON null.
// Errors: kCorrupt with the reader's text.
Result<EncryptionMeta> deserialize_encryption_meta(std::string_view json);
Result<std::optional<EncryptionMeta>> deserialize_option_encryption_meta(std::string_view json);

}  // namespace tarnbeck::transfer
