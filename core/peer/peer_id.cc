/*
 * Builds, checks and orders peer ids, which are stored as raw multihash bytes: a hash code, a
 * length and a digest. Input from outside passes through from_bytes, directly or after base58
 * decoding, so its checks hold for both forms. The key accessors parse the stored bytes again on
 * each call instead of keeping a decoded key.
 */
#include "core/peer/peer_id.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "core/peer/base58.h"

namespace tarnbeck::p2p {
namespace {
constexpr std::uint64_t kIdentityHash = 0x00;
constexpr std::uint64_t kSha256Hash = 0x12;
// Decides between inlining and hashing. An Ed25519 record is 36 bytes (two 2-byte headers around
// type and key), so it is inlined and gives a 38-byte id.
constexpr std::size_t kMaxInlineKeyBytes = 42;
}  // namespace

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  const std::size_t common = std::min(bytes_.size(), other.bytes_.size());
  // An empty id may have a null data pointer, which must not reach memcmp.
  if (common != 0) {
    const int c = std::memcmp(bytes_.data(), other.bytes_.data(), common);
    if (c != 0) return c <=> 0;
  }
  return bytes_.size() <=> other.bytes_.size();
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = encode_public_key(key);
  Bytes mh;
  if (encoded.size() <= kMaxInlineKeyBytes) {
    put_uvarint(mh, kIdentityHash);
    put_uvarint(mh, encoded.size());
    put_bytes(mh, encoded);
  } else {
    put_uvarint(mh, kSha256Hash);
    put_uvarint(mh, SHA256_DIGEST_LENGTH);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(encoded.data(), encoded.size(), digest);  // one-shot form, not deprecated
    put_bytes(mh, digest);
  }
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::from_bytes(ByteView multihash) {
  if (multihash.size() > kMaxPeerIdBytes) return Error(Errc::kInvalidInput, "peer id too long");
  Reader r(multihash);
  auto code = r.uvarint();
  // The length is read only if the code was; otherwise the first error is carried over, so one
  // test covers both.
  auto len = code ? r.uvarint() : Result<std::uint64_t>(code.error());
  if (!code || !len) return Error(Errc::kInvalidInput, "peer id is not a multihash");
  auto digest = r.take(*len);
  // The digest must end exactly where the input does, so neither a short digest nor trailing bytes
  // pass.
  if (!digest || !r.empty())
    return Error(Errc::kInvalidInput, "peer id multihash has the wrong length");
  if (*code == kIdentityHash) {
    if (*len > kMaxInlineKeyBytes)
      return Error(Errc::kInvalidInput, "inlined peer id key too long");
    // The decoded key is dropped: this only proves that public_key() can later decode it. A
    // SHA-256 id allows no such check, only one of its length.
    auto key = decode_public_key(*digest);
    if (!key) return Error(Errc::kInvalidInput, "peer id does not hold a valid public key");
  } else if (*code == kSha256Hash) {
    if (*len != SHA256_DIGEST_LENGTH)
      return Error(Errc::kInvalidInput, "peer id SHA-256 digest has the wrong length");
  } else {
    return Error(Errc::kInvalidInput, "peer id uses an unsupported hash");
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  auto raw = base58_decode(text, 128);
  if (!raw) return Error(Errc::kInvalidInput, "peer id is not base58 text");
  return from_bytes(*raw);
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

Result<PublicKey> PeerId::public_key() const {
  Reader r(bytes_);
  auto code = r.uvarint();
  auto len = r.uvarint();
  // An empty, default-constructed id also ends here, because no code can be read from it.
  if (!code || !len || *code != kIdentityHash) {
    return Error(Errc::kUnavailable, "peer id holds only a hash of its key");
  }
  auto digest = r.take(*len);
  if (!digest) return Error(Errc::kInternal, "peer id bytes inconsistent");
  return decode_public_key(*digest);
}

Result<PublicKey> extract_ed25519_key(const PeerId& id) {
  auto key = id.public_key();
  // Callers see kInvalidInput here, not the kUnavailable of public_key(), so both kinds of
  // unusable id report the same error code.
  if (!key) {
    return Error(Errc::kInvalidInput,
                 "unsupported peer id: its key is not embedded (not an Ed25519 key)");
  }
  if (key->type != KeyType::kEd25519) {
    return Error(Errc::kInvalidInput,
                 "unsupported key type " + std::string(key_type_name(key->type)));
  }
  return key;
}

}  // namespace tarnbeck::p2p
