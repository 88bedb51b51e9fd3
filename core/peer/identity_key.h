// OVERVIEW: the node's identity key (Ed25519) and the protobuf "PublicKey" record through which
// peers exchange public keys (inside peer ids, the Noise handshake payload and identify).
//
// Only Ed25519 keys are used by this stack. The other key types of the record (RSA, secp256k1,
// ECDSA) are recognised by number so that they can be refused with a clear error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/peer/wire.h"

namespace tarnbeck::p2p {

enum class KeyType : std::uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

std::string_view key_type_name(KeyType type);

// A public key as carried in the protobuf "PublicKey" record.
struct PublicKey {
  KeyType type = KeyType::kEd25519;
  Bytes data;  // 32 bytes for Ed25519

  bool operator==(const PublicKey&) const = default;
};

// Largest encoded "PublicKey" record read from the wire (a 4096-bit RSA key is about 550 bytes).
inline constexpr std::size_t kMaxPublicKeyBytes = 2048;

// The deterministic encoding: field 1 (type) then field 2 (data).
Bytes encode_public_key(const PublicKey& key);
// Errors: kCorrupt for malformed protobuf, a missing field, an unknown key type, an oversized
// record, or an Ed25519 key whose data is not 32 bytes.
Result<PublicKey> decode_public_key(ByteView encoded);

// Checks an Ed25519 signature. False for a key of another type or a malformed key or signature.
bool verify_signature(const PublicKey& key, ByteView message, ByteView signature);

// An Ed25519 key pair. Move-only; copy it through seed().
class Ed25519KeyPair {
 public:
  // A fresh key pair from the system's random source. Errors: kInternal when the crypto library
  // refuses.
  static Result<Ed25519KeyPair> generate();
  // The key pair of a 32-byte private seed. Errors: kInvalidInput for a seed of another length.
  static Result<Ed25519KeyPair> from_seed(ByteView seed);

  Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
  ~Ed25519KeyPair();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  const std::array<std::uint8_t, 32>& public_bytes() const { return public_; }
  PublicKey public_key() const {
    return {KeyType::kEd25519, Bytes(public_.begin(), public_.end())};
  }
  // A 64-byte signature of |message|.
  Bytes sign(ByteView message) const;

 private:
  Ed25519KeyPair() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace tarnbeck::p2p
