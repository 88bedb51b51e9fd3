// OVERVIEW: the TLS 1.3 identity of a QUIC peer: a self-signed X.509 certificate on a fresh key
// that carries the node's identity key in the peer-identity extension (OID
// 1.3.6.1.4.1.53594.1.1), and the check that turns a presented certificate into a peer id.
//
// The extension holds SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }:
// the protobuf-encoded identity public key and the identity key's signature over
// "libp2p-tls-handshake:" followed by the certificate's SubjectPublicKeyInfo (DER). Only
// Ed25519 identity keys are accepted.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/peer/identity_key.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::quic {

inline constexpr char kPeerIdentityExtensionOid[] = "1.3.6.1.4.1.53594.1.1";
inline constexpr char kTlsSignaturePrefix[] = "libp2p-tls-handshake:";

// TLS credentials holding this node's identity certificate; shared by every session of a
// transport (client and server). Immutable after creation.
class TlsIdentity {
 public:
  // A fresh ECDSA P-256 certificate key and its certificate for |identity|.
  // Errors: kInternal when GnuTLS refuses a step.
  static Result<std::shared_ptr<TlsIdentity>> create(const p2p::Ed25519KeyPair& identity);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
  const p2p::PeerId& peer_id() const { return peer_id_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::vector<std::uint8_t> certificate_der_;
  p2p::PeerId peer_id_;
};

// Builds a self-signed certificate for |identity| on |cert_key| (exposed for tests that forge
// certificates). |sign_as| signs the extension: normally |identity| itself.
Result<std::vector<std::uint8_t>> build_peer_certificate(gnutls_x509_privkey_t cert_key,
                                                         const p2p::Ed25519KeyPair& identity,
                                                         const p2p::Ed25519KeyPair& sign_as,
                                                         std::time_t now);

// The peer id a presented chain proves. Accepts exactly one certificate that is valid at |now|,
// correctly self-signed, and carries a peer-identity extension whose Ed25519 signature covers
// the certificate's key. Errors: kProtocol with a message naming the failed check.
Result<p2p::PeerId> verify_peer_certificate(std::span<const gnutls_datum_t> chain, std::time_t now);

}  // namespace tarnbeck::quic
