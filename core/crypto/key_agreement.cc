/*
 * Turns X25519 agreement into 32-byte keys bound to one purpose, and uses such keys to open chunks
 * and seal upload parts. The transfer and shuttle functions decode the peer's base64, then run
 * agreement, HKDF extract and HKDF expand in that order; the package index key skips the
 * agreement. Bad peer text comes back as an empty optional, while a failure in a function with no
 * error return ends the process. Calls share no mutable state, so an upload's frame numbers follow
 * from the arguments alone.
 */
#include "core/crypto/key_agreement.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Frees the key when its PkeyPtr leaves scope, so the early returns in x25519_shared_secret need
// no cleanup.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Key32 out{};
  unsigned int len = 0;
  // An empty span may have a null data(), so a valid address goes to OpenSSL with length 0
  // instead.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) == nullptr ||
      len != 32) {
    fatal("HMAC-SHA256 failed");
  }
  return out;
}

// Agreement and derivation shared by the receiver form, the sender form and the pair key.
std::optional<Key32> agree_and_derive(const Key32& secret, const Key32& peer_public,
                                      std::span<const std::uint8_t> salt, std::string_view label) {
  // The raw agreement output serves only as HKDF input and is wiped as soon as the key exists.
  auto shared = x25519_shared_secret(secret, peer_public);
  if (!shared) return std::nullopt;
  Key32 key = hkdf_sha256_32(salt, *shared, label);
  secure_zero(*shared);
  return key;
}

}  // namespace

Key32 x25519_public_key(const Key32& secret) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  if (!pkey) fatal("X25519 key setup failed");
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != 32) {
    fatal("X25519 public key failed");
  }
  return pub;
}

std::optional<Key32> x25519_shared_secret(const Key32& secret, const Key32& peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!own || !peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  // The final 0 turns off OpenSSL's separate check of the peer key, so a low-order point passes
  // here and is refused by the derive call below.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::nullopt;
  }
  Key32 shared{};
  // On entry this is the buffer size and on success the number of bytes written, so it must start
  // at 32.
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer point).
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    secure_zero(shared);
    return std::nullopt;
  }
  return shared;
}

Key32 hkdf_extract_sha256(std::optional<std::span<const std::uint8_t>> salt,
                          std::span<const std::uint8_t> ikm) {
  // HMAC pads a short key with zeros to its 64-byte block, so an absent salt and an empty one give
  // the same result.
  static const std::uint8_t kZeroSalt[32] = {};
  return hmac_sha256(salt ? *salt : std::span<const std::uint8_t>(kZeroSalt), ikm);
}

Result<Bytes> hkdf_expand_sha256(const Key32& prk, std::span<const std::string_view> info,
                                 std::size_t length) {
  // The block counter is a single byte starting at 1, so 255 blocks of 32 bytes are the most it
  // can number. A longer request would wrap it to 0.
  if (length > 255 * 32) return Error(Errc::kInvalidInput, "HKDF output length too large");
  Bytes out;
  out.reserve(length);
  Bytes block;
  Key32 t{};
  // Zero for the first round, because HKDF starts from an empty previous block and the zero-filled
  // t must not be hashed. From the second round on it is 32.
  std::size_t t_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
    for (std::string_view piece : info) block.insert(block.end(), piece.begin(), piece.end());
    block.push_back(counter);
    t = hmac_sha256(prk, block);
    t_len = t.size();
    // The last block is cut to fit: a length of 42 takes 32 bytes, then 10. A length of 0 skips
    // the loop and returns empty output.
    const std::size_t take = std::min<std::size_t>(32, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_zero(t);
  secure_zero(block);
  return out;
}

Key32 hkdf_sha256_32(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> ikm, std::string_view info) {
  Key32 prk = hkdf_extract_sha256(salt, ikm);
  const std::string_view pieces[] = {info};
  auto okm = hkdf_expand_sha256(prk, pieces, 32);
  secure_zero(prk);
  // 32 bytes is far below the expand limit, so a failure here means a broken invariant rather than
  // bad input.
  if (!okm) fatal("HKDF expansion to 32 bytes failed");
  Key32 key{};
  std::memcpy(key.data(), okm->data(), 32);
  secure_zero(*okm);
  return key;
}

std::optional<SenderTransferKey> derive_transfer_key(std::string_view receiver_public_b64,
                                                     std::span<const std::uint8_t> salt) {
  auto receiver = decode_base64_key32(receiver_public_b64);
  if (!receiver) return std::nullopt;
  // The ephemeral secret lives only inside this call. Its public half must be computed before the
  // wipe, since the receiver needs it to reach the same key.
  Key32 ephemeral{};
  fill_random(ephemeral);
  const Key32 ephemeral_public = x25519_public_key(ephemeral);
  auto key = agree_and_derive(ephemeral, *receiver, salt, kTransferKeyLabel);
  secure_zero(ephemeral);
  if (!key) return std::nullopt;
  return SenderTransferKey{*key, encode_base64(ephemeral_public)};
}

std::optional<Key32> derive_transfer_key(const Key32& own_secret,
                                         std::string_view ephemeral_public_b64,
                                         std::span<const std::uint8_t> salt) {
  auto peer = decode_base64_key32(ephemeral_public_b64);
  if (!peer) return std::nullopt;
  return agree_and_derive(own_secret, *peer, salt, kTransferKeyLabel);
}

std::optional<Key32> derive_shuttle_pair_key(const Key32& own_secret,
                                             std::string_view peer_public_b64,
                                             std::span<const std::uint8_t> salt) {
  auto peer = decode_base64_key32(peer_public_b64);
  if (!peer) return std::nullopt;
  // The label is the one difference from the receiver's transfer form, so it alone separates the
  // two keys when the secrets and salt are the same.
  return agree_and_derive(own_secret, *peer, salt, kShuttlePairKeyLabel);
}

Result<Key32> derive_package_index_key(const Key32& archive_key) {
  // Same steps as hkdf_sha256_32, written out so that a failed expansion returns an error instead
  // of ending the process.
  Key32 prk = hkdf_extract_sha256(std::nullopt, archive_key);
  const std::string_view pieces[] = {kPackageIndexKeyLabel};
  auto okm = hkdf_expand_sha256(prk, pieces, 32);
  secure_zero(prk);
  if (!okm) return Error(Errc::kInternal, "package index key derivation failed");
  Key32 key{};
  std::memcpy(key.data(), okm->data(), 32);
  secure_zero(*okm);
  return key;
}

Result<Bytes> open_if_keyed(Bytes chunk, const std::optional<Key32>& key) {
  if (!key) return chunk;
  // Opened in place: no copy of the chunk, and an input too short for nonce and tag is named.
  auto opened = open_in_place(*key, std::move(chunk));
  if (!opened) {
    return Error(opened.error().code, "Decryption failed: " + opened.error().message);
  }
  return std::move(*opened);
}

Result<Bytes> seal_upload_part(Bytes part, const std::optional<Key32>& archive_key,
                               std::uint32_t part_number, std::uint64_t part_size) {
  if (!archive_key) return part;
  // Both counts round up, so 12 MiB needs 2 frames and 8 MiB exactly 1. |part_size| must be the
  // same in every call for one upload, because it fixes where each part's numbers begin.
  const std::uint64_t frames_per_part =
      std::max<std::uint64_t>(1, (part_size + kUploadFrameSize - 1) / kUploadFrameSize);
  const std::uint64_t frames_here =
      std::max<std::uint64_t>(1, (part.size() + kUploadFrameSize - 1) / kUploadFrameSize);
  // With 32 MiB parts there are 4 frames per part, so part 2 starts at 5. The 0 for part number 0
  // appears only in error text, as that part is refused below.
  const std::uint64_t first =
      part_number == 0 ? 0 : (std::uint64_t{part_number} - 1) * frames_per_part + 1;
  // Must come before the range check, where part.size() - 1 would wrap for an empty part. An empty
  // part therefore succeeds even with part number 0.
  if (part.empty()) return Bytes{};
  if (frames_here > frames_per_part) {
    // More frames than the part size allows would reuse the next part's counters.
    return Error(Errc::kInvalidInput, "Encryption failed for chunk " + std::to_string(first) +
                                          " (part " + std::to_string(part_number) +
                                          "): part larger than the upload's part size");
  }
  // Tests the last frame number, not just the first. Part 4294967295 with 8 MiB parts starts and
  // ends at 4294967295 and passes; with 16 MiB parts it would start at 8589934589 and is refused.
  if (part_number == 0 || first + (part.size() - 1) / kUploadFrameSize > 0xFFFFFFFFull) {
    return Error(Errc::kInvalidInput, "Encryption failed for chunk " + std::to_string(first) +
                                          " (part " + std::to_string(part_number) +
                                          "): frame counter out of range");
  }
  const SealingCipher cipher(*archive_key);
  Bytes out;
  out.reserve(part.size() + kSealOverhead * frames_here);
  std::uint64_t frame = first;
  for (std::size_t offset = 0; offset < part.size(); offset += kUploadFrameSize, ++frame) {
    const std::size_t len = std::min<std::size_t>(kUploadFrameSize, part.size() - offset);
    std::uint8_t nonce[kNonceSize] = {};
    // The frame number goes in big-endian and the remaining nonce bytes stay zero: frame 258
    // begins 0, 0, 1, 2. The range check above ensures that no high bits are lost here.
    nonce[0] = static_cast<std::uint8_t>(frame >> 24);
    nonce[1] = static_cast<std::uint8_t>(frame >> 16);
    nonce[2] = static_cast<std::uint8_t>(frame >> 8);
    nonce[3] = static_cast<std::uint8_t>(frame);
    const std::size_t at = out.size();
    // Each frame carries its own nonce in front, so a reader can open it without knowing the part
    // number.
    out.insert(out.end(), nonce, nonce + kNonceSize);
    auto sealed =
        seal_detached(cipher, nonce, std::span<const std::uint8_t>(part.data() + offset, len), {});
    if (!sealed) {
      out.resize(at);
      return Error(Errc::kInternal, "Encryption failed for chunk " + std::to_string(frame) +
                                        " (part " + std::to_string(part_number) +
                                        "): " + sealed.error().message);
    }
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

}  // namespace tarnbeck::crypto
