// OVERVIEW: the Noise security layer, negotiated as "/noise": the XX handshake
// "Noise_XX_25519_ChaChaPoly_SHA256" with an empty prologue, and the encrypted stream after it.
//
// Each handshake message and each transport message is framed by a two-byte big-endian length,
// so a transport message carries at most 65,519 bytes of data plus its 16-byte tag. The
// responder's second message and the initiator's third carry a NoiseHandshakePayload: the
// sender's identity public key and its signature over "noise-libp2p-static-key:" followed by the
// sender's static X25519 key. The remote peer id is derived from the verified identity key, never
// from anything the remote merely states.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/peer/identity_key.h"
#include "core/peer/peer_id.h"
#include "core/peer/transport.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

// The handshake payload (protobuf NoiseHandshakePayload).
struct NoiseHandshakePayload {
  Bytes identity_key;                      // field 1: encoded PublicKey
  Bytes identity_sig;                      // field 2
  std::vector<std::string> stream_muxers;  // field 4 (extensions), field 2 inside; read, never sent
};
// Largest encoded payload accepted, and most muxer names read from its extensions.
inline constexpr std::size_t kMaxNoisePayload = 8192;
inline constexpr std::size_t kMaxNoiseExtensionEntries = 32;

Bytes encode_noise_payload(const NoiseHandshakePayload& payload);
// Errors (kProtocol): malformed protobuf, oversized payload, too many extension entries.
// Unknown fields are skipped.
Result<NoiseHandshakePayload> decode_noise_payload(ByteView encoded);

// Checks a received payload against the remote's static key proven by the handshake, and returns
// the remote's peer id. Errors (kProtocol): a missing or malformed identity key, a key type other
// than Ed25519 ("unsupported key type ..."), a bad signature, or a peer id other than |expected|.
Result<PeerId> verify_noise_payload(const NoiseHandshakePayload& payload, ByteView remote_static,
                                    const std::optional<PeerId>& expected);

// The node's Noise identity: a static X25519 key made when the node is built, and the handshake
// payload that binds it to the identity key. Immutable and shareable once created.
class NoiseIdentity {
 public:
  // Errors: kInternal when the crypto library cannot make the key.
  static Result<std::shared_ptr<const NoiseIdentity>> create(const Ed25519KeyPair& identity);

  const std::array<std::uint8_t, 32>& static_private() const { return static_private_; }
  const std::array<std::uint8_t, 32>& static_public() const { return static_public_; }
  const Bytes& payload() const { return payload_; }
  const PeerId& local_peer() const { return local_peer_; }

 private:
  std::array<std::uint8_t, 32> static_private_{};
  std::array<std::uint8_t, 32> static_public_{};
  Bytes payload_;
  PeerId local_peer_;
};

// A stream that can take its output as several buffers at once: seal() encrypts them, in order,
// into messages kept until flush() writes them out. The buffers may be released as soon as seal()
// returns. The layer above uses this to send its frames straight from where they lie. One
// writer at a time; a write() must not come between a seal() and its flush().
class SealingStream : public Stream {
 public:
  virtual Result<void> seal(std::span<const ByteView> parts) = 0;
  virtual asio::awaitable<Result<void>> flush() = 0;
};

struct SecuredStream {
  std::unique_ptr<Stream> stream;  // the encrypted stream; owns the raw one
  PeerId remote_peer;
};

// Runs the XX handshake over |raw| (after "/noise" was negotiated on it) as initiator (the
// dialer) or responder, and returns the encrypted stream with the proven remote peer id. Errors:
// kProtocol (decryption failed, bad payload, peer id other than |expected|, oversized or
// malformed message), stream errors. On error |raw| is reset.
asio::awaitable<Result<SecuredStream>> noise_handshake(
    std::unique_ptr<Stream> raw, std::shared_ptr<const NoiseIdentity> identity, bool initiator,
    std::optional<PeerId> expected);

}  // namespace tarnbeck::p2p
