// OVERVIEW: file keys of end-to-end encrypted object-store transfers, wrapped for recipients.
//
// A transfer manifest's encryption block carries the file key either wrapped for each recipient
// ("recipients", made outside this system by whoever encrypts a file request's uploads) or as
// the sender's one-time X25519 key ("ephemeral_pub", from which the receiver derives the key).
// The wrapping scheme is fixed in every constant so that the outside wrapper and this code
// agree byte for byte:
//   shared  = X25519(endpoint secret, ephemeral_pub)
//   wrapkey = HKDF-SHA256(salt = transfer id bytes, ikm = shared, info = kFileKeyWrapLabel)
//   aad     = "<label>|<transfer id>|<kind>|<key_id>"
//   wrapped_key = base64(nonce (12) | AES-256-GCM(file key) (32) | tag (16)), 60 bytes
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto_types.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::crypto {

inline constexpr std::string_view kFileKeyWrapLabel = "tarnbeck-file-request-wrap-v1";  // 29 bytes

// Who a key is wrapped for. Any other text reads without error as kUnrecognised and is never
// opened.
enum class RecipientKind { kEndpoint, kRequest, kUnrecognised };
RecipientKind recipient_kind(std::string_view kind_text);

// One wrapped copy of a file key. Only ever read; all four members are required, other members
// are skipped, and the array form of the four values is accepted. The kind is kept as its text
// (see recipient_kind) so that unknown kinds read without error.
struct EnvelopeRecipient {
  std::string kind;           // "endpoint" or "request"
  std::string key_id;         // for an endpoint: base64 of its X25519 public key (44 chars)
  std::string ephemeral_pub;  // base64 of the wrapper's one-time X25519 public key
  std::string wrapped_key;    // base64 of 60 bytes
  bool operator==(const EnvelopeRecipient&) const = default;
};
EP_RECORD(EnvelopeRecipient, EP_FIELD(kind, "kind"), EP_FIELD(key_id, "key_id"),
          EP_FIELD(ephemeral_pub, "ephemeral_pub"), EP_FIELD(wrapped_key, "wrapped_key"));

inline constexpr char kWrappedKeyMalformed[] = "Wrapped key is malformed";
inline constexpr char kWrappedKeyNotVerified[] = "Wrapped key did not verify";

// Opens one entry with this endpoint's X25519 secret. Nothing in the entry is trusted before
// the tag verifies. Errors (kCorrupt): "Wrapped key is malformed" (unrecognised kind, bad base64
// or lengths, a plaintext not 32 bytes: no key agreement is done for decoding problems),
// "Wrapped key did not verify" (wrong transfer id, kind, key id, keys or any altered byte).
Result<Key32> unwrap_file_key(const Key32& endpoint_secret, const EnvelopeRecipient& entry,
                              std::string_view transfer_id);

// The file's cipher and frame geometry for the object-store receiver.
struct ManifestFileKey {
  std::shared_ptr<const SealingCipher> cipher;
  std::uint32_t frame_size = 1;        // the manifest's frame size, at least 1
  std::uint64_t frames_per_chunk = 1;  // ceil(max(chunk size, 1) / frame size)
};

// The members of a manifest's encryption block that opening needs.
struct ManifestEncryptionView {
  std::optional<std::string_view> ephemeral_pub;
  std::uint32_t frame_size = 0;
  const std::vector<EnvelopeRecipient>* recipients = nullptr;  // null: no list
};

// A matching "endpoint" entry (the first whose key_id equals this endpoint's public key text
// byte for byte) always wins over "ephemeral_pub"; later entries are never tried.
// Errors (kCorrupt), checked in this order: "encrypted transfer but this endpoint has no X25519
// static secret", "failed to open this endpoint's wrapped key: <unwrap error>", "manifest
// carries no wrapped key for this endpoint", "failed to derive receiver file key from manifest
// ephemeral key".
Result<ManifestFileKey> open_manifest_file_key(const ManifestEncryptionView& meta,
                                               const std::optional<Key32>& endpoint_secret,
                                               std::string_view transfer_id,
                                               std::uint32_t chunk_size);

// The same over the manifest's encryption record: any record with `ephemeral_pub`
// (optional text), `frame_size` and `recipients` (optional list of EnvelopeRecipient).
template <class EncryptionMeta>
requires requires(const EncryptionMeta& m) {
  m.ephemeral_pub.has_value();
  m.frame_size;
  m.recipients.has_value();
}
Result<ManifestFileKey> open_manifest_file_key(const EncryptionMeta& meta,
                                               const std::optional<Key32>& endpoint_secret,
                                               std::string_view transfer_id,
                                               std::uint32_t chunk_size) {
  ManifestEncryptionView view;
  if (meta.ephemeral_pub) view.ephemeral_pub = std::string_view(*meta.ephemeral_pub);
  view.frame_size = meta.frame_size;
  view.recipients = meta.recipients ? &*meta.recipients : nullptr;
  return open_manifest_file_key(view, endpoint_secret, transfer_id, chunk_size);
}

}  // namespace tarnbeck::crypto
