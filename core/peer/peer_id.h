// OVERVIEW: PeerId, a peer's identity on the network: a multihash of its protobuf-encoded public
// key, written as base58 text.
//
// A key whose encoding fits in 42 bytes (Ed25519, secp256k1) is inlined with the identity hash;
// a larger one (RSA, most ECDSA) is hashed with SHA-256. This stack only speaks with Ed25519
// peers: ids of other key types parse, so that lists and logs can carry them, and are refused
// where a key must be used (extract_ed25519_key).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/peer/identity_key.h"
#include "core/peer/wire.h"

namespace tarnbeck::p2p {

// Largest multihash accepted for a peer id: the identity hash of a 42-byte key plus its header.
inline constexpr std::size_t kMaxPeerIdBytes = 44;

class PeerId {
 public:
  // The peer id of |key| (identity multihash up to 42 encoded bytes, SHA-256 beyond).
  static PeerId from_public_key(const PublicKey& key);
  // Reads the binary multihash form. Errors: kInvalidInput for a hash other than identity or
  // SHA-256, a wrong digest length, trailing bytes, or an identity hash that does not hold a
  // valid public key record.
  static Result<PeerId> from_bytes(ByteView multihash);
  // Reads the base58 text form. Errors: kInvalidInput as from_bytes, or for text that is not
  // base58 (the CID form of peer ids is not accepted).
  static Result<PeerId> parse(std::string_view text);

  PeerId() = default;

  const Bytes& bytes() const { return bytes_; }
  std::string to_base58() const;
  bool empty() const { return bytes_.empty(); }

  // The embedded public key. Errors: kUnavailable when the id holds only a hash of its key.
  Result<PublicKey> public_key() const;

  // Byte by byte, a prefix before the longer id. Out of line: inlined into a map lookup, the
  // library's comparison of two byte vectors draws a false -Wstringop-overread from g++ 12.
  std::strong_ordering operator<=>(const PeerId& other) const;
  bool operator==(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

// The Ed25519 key embedded in |id|. Errors: kInvalidInput naming the key type when the id is of
// another type ("unsupported key type RSA"), or when it holds only a hash of its key.
Result<PublicKey> extract_ed25519_key(const PeerId& id);

}  // namespace tarnbeck::p2p

template <>
struct std::hash<tarnbeck::p2p::PeerId> {
  std::size_t operator()(const tarnbeck::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(tarnbeck::p2p::as_chars(id.bytes()));
  }
};
