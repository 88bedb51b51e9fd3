// OVERVIEW: the endpoint's long-lived keys (an Ed25519 signing key and an X25519 agreement
// secret), their text forms, Ed25519 verification of outside keys and signatures, and the
// 16-character key fingerprint.
//
// The secrets live in "config.toml" as standard base64 of 32 bytes (`ed25519_private_key`, the
// Ed25519 seed; `x25519_private_key`, the X25519 secret). This library does not read the
// configuration file: the load/store helpers take any record with those two optional text
// members (the configuration document), or the texts themselves. Secrets are wiped from memory
// when their holders are destroyed and are never logged.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/crypto_types.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnbeck::crypto {

// 32 secret bytes that are wiped when destroyed (copies wipe their own storage).
class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(const Key32& bytes) : bytes_(bytes) {}
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32() { secure_zero(bytes_); }
  const Key32& bytes() const { return bytes_; }

 private:
  Key32 bytes_{};
};

// True when |key| is the encoding of a point on Ed25519 (RFC 8032 section 5.1.3: y below the
// field prime, x recoverable, and not the negative zero). Keys from outside are checked with
// this before they are trusted for anything.
bool ed25519_public_key_is_valid(const Key32& key);

// An Ed25519 public key that passed ed25519_public_key_is_valid, ready to verify. Immutable;
// safe to share across threads.
class Ed25519VerifyingKey {
 public:
  // Nothing when the bytes are not a valid point.
  static std::optional<Ed25519VerifyingKey> from_bytes(const Key32& key);
  // Nothing when the text is not canonical base64 of 32 bytes forming a valid point.
  static std::optional<Ed25519VerifyingKey> from_base64(std::string_view text);

  // RFC 8032 verification of a 64-byte signature over |message|; any other length is false.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  const Key32& bytes() const { return bytes_; }

 private:
  Ed25519VerifyingKey(const Key32& bytes, std::shared_ptr<EVP_PKEY> pkey)
      : bytes_(bytes), pkey_(std::move(pkey)) {}
  Key32 bytes_{};
  std::shared_ptr<EVP_PKEY> pkey_;
};

// An Ed25519 signing key rebuilt from its 32-byte seed.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const Key32& seed);
  const SecretKey32& seed() const { return seed_; }
  const Key32& public_key() const { return public_key_; }
  // The 64-byte signature of |message|.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  SecretKey32 seed_;
  Key32 public_key_{};
};

struct EndpointKeys {
  Ed25519SigningKey signing;     // the endpoint's identity: its public half is `publicKey`
  SecretKey32 agreement_secret;  // the static X25519 secret: its public half is `x25519PublicKey`
};

// The two members of the configuration that hold the secrets, as text.
struct EndpointKeyTexts {
  std::optional<std::string> ed25519_private_key;
  std::optional<std::string> x25519_private_key;
};

// The keys, or nothing when either text is absent, not canonical base64, or not 32 bytes.
std::optional<EndpointKeys> load_endpoint_keys(const EndpointKeyTexts& texts);
template <class Config>
requires requires(const Config& c) {
  c.ed25519_private_key;
  c.x25519_private_key;
}
std::optional<EndpointKeys> load_endpoint_keys(const Config& config) {
  return load_endpoint_keys(
      EndpointKeyTexts{config.ed25519_private_key, config.x25519_private_key});
}

// New keys: 32 random bytes as the Ed25519 seed, then 32 more as the X25519 secret.
EndpointKeys generate_endpoint_keys();

// The texts to store, replacing earlier values; the caller saves the configuration.
EndpointKeyTexts endpoint_key_texts(const EndpointKeys& keys);
template <class Config>
requires requires(Config& c) {
  c.ed25519_private_key;
  c.x25519_private_key;
}
void store_endpoint_keys(const EndpointKeys& keys, Config& config) {
  EndpointKeyTexts texts = endpoint_key_texts(keys);
  config.ed25519_private_key = std::move(texts.ed25519_private_key);
  config.x25519_private_key = std::move(texts.x25519_private_key);
}

// A separate signing key rebuilt from the stored seed (the peer-to-peer identity uses it).
Ed25519SigningKey signing_key_from_bytes(const EndpointKeys& keys);

// Base64 (44 characters) of the Ed25519 public key and of the X25519 public key.
std::string ed25519_public_key_text(const EndpointKeys& keys);
std::string x25519_public_key_text(const EndpointKeys& keys);

// True only when the key decodes to 32 bytes forming a valid point, the signature decodes to
// 64 bytes, and the signature verifies over |message|. Never fails otherwise. This is also the
// check of a peer binding signed by the organisation key.
bool verify_ed25519_signature(std::string_view public_key_b64,
                              std::span<const std::uint8_t> message,
                              std::string_view signature_b64);

// The peer gate's check of a peer binding signed by the pinned organisation key: the same
// verification under the name its callers use.
inline bool verify_peer_binding(std::string_view org_public_key_b64,
                                std::span<const std::uint8_t> message,
                                std::string_view signature_b64) {
  return verify_ed25519_signature(org_public_key_b64, message, signature_b64);
}

// The first 16 characters of the base64 of SHA-256 over the decoded key bytes (any length);
// nothing when the text is not canonical base64.
std::optional<std::string> key_fingerprint(std::string_view key_b64);
// The same over raw key bytes.
std::string key_fingerprint_of(std::span<const std::uint8_t> key);

}  // namespace tarnbeck::crypto
