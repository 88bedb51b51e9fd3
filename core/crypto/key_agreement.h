// OVERVIEW: X25519 key agreement and HKDF-SHA256 key derivation, one info label per purpose,
// and the two sealing helpers that frame them (keyed chunk opening, multipart part sealing).
//
// Public keys arrive as canonical standard base64 of exactly 32 bytes; any other text is "not a
// key" and gives nothing. Shared secrets and ephemeral secrets are wiped after use. All
// functions are pure and may run on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::crypto {

// Info labels. Each purpose has its own, distinct from every other derivation label and from
// the signing labels of key pinning; both ends of a transfer or pair use the same one.
inline constexpr std::string_view kTransferKeyLabel = "tarnbeck-transfer-v1";           // 20 bytes
inline constexpr std::string_view kShuttlePairKeyLabel = "tarnbeck-shuttle-pair-v1";    // 24 bytes
inline constexpr std::string_view kPackageIndexKeyLabel = "tarnbeck-package-index-v1";  // 25 bytes

// Size of one sealed piece of a multipart share-link part: 8 MiB of plaintext.
inline constexpr std::uint64_t kUploadFrameSize = 8'388'608;

// X25519 public key of |secret| (RFC 7748; clamping is part of the function).
Key32 x25519_public_key(const Key32& secret);
// X25519 shared secret; nothing when the peer key is a low-order point (all-zero result).
std::optional<Key32> x25519_shared_secret(const Key32& secret, const Key32& peer_public);

// HKDF-SHA256 extract (RFC 5869); an absent salt means 32 zero bytes.
Key32 hkdf_extract_sha256(std::optional<std::span<const std::uint8_t>> salt,
                          std::span<const std::uint8_t> ikm);
// HKDF-SHA256 expand; the info pieces are used one after another as one info string.
// Errors: kInvalidInput when |length| exceeds 8160 bytes (255 * 32).
Result<Bytes> hkdf_expand_sha256(const Key32& prk, std::span<const std::string_view> info,
                                 std::size_t length);
// Extract then expand to 32 bytes.
Key32 hkdf_sha256_32(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> ikm, std::string_view info);

struct SenderTransferKey {
  Key32 key;                     // the transfer key; never leaves this endpoint
  std::string ephemeral_public;  // base64 of this transfer's ephemeral X25519 key (44 chars)
};

// Sender form: a fresh ephemeral key pair agreed with the receiver's static key, HKDF with
// |salt| (the transfer id's bytes) and the transfer label. Nothing when the receiver key text
// is not a key.
std::optional<SenderTransferKey> derive_transfer_key(std::string_view receiver_public_b64,
                                                     std::span<const std::uint8_t> salt);
// Receiver form: this endpoint's static secret agreed with the sender's ephemeral key.
std::optional<Key32> derive_transfer_key(const Key32& own_secret,
                                         std::string_view ephemeral_public_b64,
                                         std::span<const std::uint8_t> salt);

// The key of a relayed folder-sync pair: the two static keys agreed, HKDF with |salt| (the sync
// pair id's bytes) and the shuttle label. Symmetric in the two endpoints.
std::optional<Key32> derive_shuttle_pair_key(const Key32& own_secret,
                                             std::string_view peer_public_b64,
                                             std::span<const std::uint8_t> salt);

// The key of a share-link package index: HKDF without salt over the archive key.
// Errors: "package index key derivation failed" (not reachable with 32 bytes of output).
Result<Key32> derive_package_index_key(const Key32& archive_key);

// Without a key returns |chunk| unchanged; with one opens it as a sealed blob.
// Errors: "Decryption failed: <sealing error text>".
Result<Bytes> open_if_keyed(Bytes chunk, const std::optional<Key32>& key);

// Seals one multipart upload part in 8 MiB pieces with counter nonces. Without a key returns
// |part| unchanged. Frame numbers continue across parts: part p (from 1) starts at
// (p - 1) * F + 1 where F is |part_size| / 8 MiB rounded up, at least 1, so no counter repeats
// under the archive key. Errors: "Encryption failed for chunk <n> (part <p>): <cause>"; a frame
// number that would pass 2^32 - 1 (or a part number of 0) is refused with the cause
// "frame counter out of range" instead of wrapping onto a used nonce, and a part holding more
// frames than |part_size| allows is refused likewise (it would reuse the next part's numbers).
Result<Bytes> seal_upload_part(Bytes part, const std::optional<Key32>& archive_key,
                               std::uint32_t part_number, std::uint64_t part_size);

}  // namespace tarnbeck::crypto
