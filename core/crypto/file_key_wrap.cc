/*
 * Recovers the key of an encrypted file from its manifest and returns a cipher with the frame
 * layout. open_manifest_file_key looks for an entry addressed to this endpoint and hands it to
 * unwrap_file_key, which rebuilds the wrapping key from the X25519 secret and the transfer id.
 * Only when no entry matches is the key derived from the manifest's own ephemeral key. Both ways
 * yield 32 bytes, so the cipher and frame arithmetic are shared.
 */
#include "core/crypto/file_key_wrap.h"

#include <cstring>

#include "core/crypto/key_agreement.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {

RecipientKind recipient_kind(std::string_view kind_text) {
  if (kind_text == "endpoint") return RecipientKind::kEndpoint;
  if (kind_text == "request") return RecipientKind::kRequest;
  return RecipientKind::kUnrecognised;
}

Result<Key32> unwrap_file_key(const Key32& endpoint_secret, const EnvelopeRecipient& entry,
                              std::string_view transfer_id) {
  const Error malformed(Errc::kCorrupt, kWrappedKeyMalformed);
  if (recipient_kind(entry.kind) == RecipientKind::kUnrecognised) return malformed;
  auto wrapped = decode_base64(entry.wrapped_key);
  // The exact length must hold before the raw pointer spans below, which read bytes 0 to 11 as the
  // nonce and 12 to 59 as ciphertext and tag.
  if (!wrapped || wrapped->size() != 60) return malformed;
  auto ephemeral = decode_base64_key32(entry.ephemeral_pub);
  if (!ephemeral) return malformed;

  auto shared = x25519_shared_secret(endpoint_secret, *ephemeral);
  if (!shared) return Error(Errc::kCorrupt, kWrappedKeyNotVerified);
  Key32 wrap_key = hkdf_sha256_32(as_bytes(transfer_id), *shared, kFileKeyWrapLabel);
  secure_zero(*shared);

  // The kind goes in as received, and the result must match the wrapper's bytes exactly: transfer
  // "t" for an endpoint gives "tarnbeck-file-request-wrap-v1|t|endpoint|" followed by the key id.
  std::string aad(kFileKeyWrapLabel);
  aad += '|';
  aad += transfer_id;
  aad += '|';
  aad += entry.kind;
  aad += '|';
  aad += entry.key_id;
  // The cipher has to take the key before the next line wipes it.
  const SealingCipher cipher(wrap_key);
  secure_zero(wrap_key);
  auto plain =
      open_detached(cipher, std::span<const std::uint8_t, kNonceSize>(wrapped->data(), kNonceSize),
                    std::span<const std::uint8_t>(wrapped->data() + kNonceSize, 48), as_bytes(aad));
  if (!plain) return Error(Errc::kCorrupt, kWrappedKeyNotVerified);
  if (plain->size() != 32) {
    secure_zero(*plain);
    return malformed;
  }
  Key32 file_key;
  std::memcpy(file_key.data(), plain->data(), 32);
  secure_zero(*plain);
  return file_key;
}

Result<ManifestFileKey> open_manifest_file_key(const ManifestEncryptionView& meta,
                                               const std::optional<Key32>& endpoint_secret,
                                               std::string_view transfer_id,
                                               std::uint32_t chunk_size) {
  if (!endpoint_secret) {
    return Error(Errc::kInvalidInput,
                 "encrypted transfer but this endpoint has no X25519 static secret");
  }
  // Zero becomes 1 because this value is the divisor below.
  const std::uint32_t frame_size = meta.frame_size == 0 ? 1 : meta.frame_size;

  const EnvelopeRecipient* mine = nullptr;
  if (meta.recipients != nullptr) {
    const std::string own_key_id = encode_base64(x25519_public_key(*endpoint_secret));
    for (const EnvelopeRecipient& entry : *meta.recipients) {
      if (recipient_kind(entry.kind) == RecipientKind::kEndpoint && entry.key_id == own_key_id) {
        mine = &entry;
        break;
      }
    }
  }

  Key32 file_key{};
  if (mine != nullptr) {
    auto unwrapped = unwrap_file_key(*endpoint_secret, *mine, transfer_id);
    if (!unwrapped) {
      return Error(Errc::kCorrupt,
                   "failed to open this endpoint's wrapped key: " + unwrapped.error().message);
    }
    file_key = *unwrapped;
  } else {
    // A null list, an empty list and a list without a match all arrive here.
    if (!meta.ephemeral_pub) {
      return Error(Errc::kCorrupt, "manifest carries no wrapped key for this endpoint");
    }
    auto derived =
        derive_transfer_key(*endpoint_secret, *meta.ephemeral_pub, as_bytes(transfer_id));
    if (!derived) {
      return Error(Errc::kCorrupt,
                   "failed to derive receiver file key from manifest ephemeral key");
    }
    file_key = *derived;
  }

  ManifestFileKey out;
  out.cipher = std::make_shared<const SealingCipher>(file_key);
  secure_zero(file_key);
  out.frame_size = frame_size;
  // Widening to 64 bits keeps the rounding sum from wrapping; a chunk of 10 with frames of 4 gives
  // 13 / 4 = 3.
  const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
  out.frames_per_chunk = (chunk + frame_size - 1) / frame_size;
  return out;
}

}  // namespace tarnbeck::crypto
