/*
 * Encodes and decodes public key records as protobuf fields, and signs and verifies Ed25519
 * signatures through OpenSSL's EVP interface. Records may carry other key types too, but
 * verification accepts Ed25519 alone. A key pair always starts from a 32-byte seed, random or
 * supplied, from which OpenSSL derives the public half.
 */
#include "core/peer/identity_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {

std::string_view key_type_name(KeyType type) {
  switch (type) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kEcdsa:
      return "ECDSA";
  }
  return "unknown";
}

Bytes encode_public_key(const PublicKey& key) {
  ProtoWriter w;
  w.add_varint(1, static_cast<std::uint64_t>(key.type));
  w.add_bytes(2, key.data);
  return std::move(w).take();
}

// Takes the fields in either order; a repeated field replaces the earlier value, and fields with
// other numbers are skipped.
Result<PublicKey> decode_public_key(ByteView encoded) {
  if (encoded.size() > kMaxPublicKeyBytes)
    return Error(Errc::kCorrupt, "public key record too large");
  ProtoReader r(encoded);
  bool have_type = false, have_data = false;
  PublicKey key;
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::move(f).error().wrap("public key");
    if (f->number == 1 && f->type == WireType::kVarint) {
      // Checked before the cast, so a larger number cannot be narrowed into a known type.
      if (f->varint > 3) return Error(Errc::kCorrupt, "unknown public key type");
      key.type = static_cast<KeyType>(f->varint);
      have_type = true;
    } else if (f->number == 2 && f->type == WireType::kLengthDelimited) {
      key.data.assign(f->bytes.begin(), f->bytes.end());
      have_data = true;
    } else if (f->number == 1 || f->number == 2) {
      return Error(Errc::kCorrupt, "public key field of the wrong wire type");
    }
  }
  // The flags tell an absent field from one that holds a default: a present but empty data field
  // passes here and is refused below only for Ed25519.
  if (!have_type || !have_data)
    return Error(Errc::kCorrupt, "public key record lacks its type or data");
  if (key.type == KeyType::kEd25519 && key.data.size() != 32) {
    return Error(Errc::kCorrupt, "Ed25519 public key is not 32 bytes");
  }
  return key;
}

// Returns false for every failure alike, be it an unsupported key type, a wrong length, an OpenSSL
// error or a signature that does not match.
bool verify_signature(const PublicKey& key, ByteView message, ByteView signature) {
  if (key.type != KeyType::kEd25519 || key.data.size() != 32 || signature.size() != 64)
    return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data.data(), 32);
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing; for the same reason the
  // message goes in whole, in one call.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Both free functions accept null, so this cleanup also serves the case where no context could
  // be allocated.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct Ed25519KeyPair::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

// Defaulted here, where Impl is a complete type that its owning pointer can delete. A moved-from
// pair has no Impl left, so it must not be asked to sign.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair::~Ed25519KeyPair() = default;

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error(Errc::kInternal, "random source failed");
  }
  return from_seed(seed);
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(ByteView seed) {
  if (seed.size() != 32) return Error(Errc::kInvalidInput, "Ed25519 seed must be 32 bytes");
  Ed25519KeyPair kp;
  kp.impl_ = std::make_unique<Impl>();
  kp.impl_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (kp.impl_->pkey == nullptr) return Error(Errc::kInternal, "cannot load Ed25519 key");
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(kp.impl_->pkey, kp.public_.data(), &len) != 1 || len != 32) {
    return Error(Errc::kInternal, "cannot derive Ed25519 public key");
  }
  std::copy(seed.begin(), seed.end(), kp.seed_.begin());
  return kp;
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. Each call
// uses its own context.
Bytes Ed25519KeyPair::sign(ByteView message) const {
  Bytes sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr &&
                  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->pkey) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EP_CHECK(ok && len == 64);  // signing with a loaded Ed25519 key cannot fail
  return sig;
}

}  // namespace tarnbeck::p2p
