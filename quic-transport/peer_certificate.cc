/*
 * Builds the self-signed certificate a node presents in TLS and checks the one a peer presents. A
 * throwaway ECDSA key signs the certificate, while a long-lived Ed25519 identity key signs that
 * key's public half; key and signature travel together in one extension. TlsIdentity::create
 * generates the ECDSA key, has build_peer_certificate make the certificate and loads both into
 * GnuTLS credentials. verify_peer_certificate goes the other way, from the certificate to the
 * identity's PeerId. Both directions share spki_of and signature_message, so the signed bytes
 * agree; changing either on one side only makes peers refuse each other.
 */
#include "quic-transport/peer_certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

namespace tarnbeck::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Certificates are valid from an hour ago (clock skew) for a hundred years: the identity, not
// the certificate, is what a peer pins.
constexpr std::time_t kNotBeforeSlack = 3600;
// The first factor is a time_t so that the whole product is computed in that type: 3,153,600,000
// seconds does not fit a 32-bit int. Leap days are not counted.
constexpr std::time_t kValidity = std::time_t{100} * 365 * 24 * 3600;

Error tls_error(std::string what, int rv) {
  return Error(Errc::kInternal, what + ": " + gnutls_strerror(rv));
}

// Marks a fault in what the peer sent (kProtocol), where tls_error marks a failed library call of
// our own (kInternal).
Error refuse(std::string what) { return Error(Errc::kProtocol, "peer certificate " + what); }

// Writes the shortest length form, the only one take_der accepts: 100 becomes 64, 200 becomes 81
// C8 and 300 becomes 82 01 2C (hex).
void put_der_length(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xff) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
}

void put_der(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
  out.push_back(tag);
  put_der_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Reads one DER element of |tag| from the front of |in|, strictly (minimal lengths, at most two
// length bytes). Advances |in| past it.
bool take_der(std::span<const std::uint8_t>& in, std::uint8_t tag,
              std::span<const std::uint8_t>& value) {
  // On failure neither |in| nor |value| is changed. On success |value| is a view into the same
  // buffer, so it lives only as long as that buffer does.
  if (in.size() < 2 || in[0] != tag) return false;
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len == 0x81) {
    // A length below 0x80 must use the one-byte form, so 81 64 is refused even though it would
    // mean 100.
    if (in.size() < 3 || in[2] < 0x80) return false;
    len = in[2];
    header = 3;
  } else if (len == 0x82) {
    if (in.size() < 4 || in[2] == 0) return false;
    len = (std::size_t{in[2]} << 8) | in[3];
    if (len < 0x100) return false;
    header = 4;
  } else if (len >= 0x80) {
    // What is left here is the indefinite form (0x80) and lengths of three or more bytes (0x83 and
    // up).
    return false;
  }
  // The checks above guarantee in.size() >= header, so the subtraction cannot wrap. An empty value
  // (length 0) passes.
  if (in.size() - header < len) return false;
  value = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// The extension's value is a SEQUENCE (0x30) of two OCTET STRINGs (0x04), key first. With a
// 36-byte key and a 64-byte signature the inner part takes 38 + 66 = 104 bytes, so the result
// starts 30 68 04 24.
Bytes encode_signed_key(std::span<const std::uint8_t> public_key,
                        std::span<const std::uint8_t> signature) {
  Bytes inner;
  put_der(inner, 0x04, public_key);
  put_der(inner, 0x04, signature);
  Bytes out;
  put_der(out, 0x30, inner);
  return out;
}

// The prefix goes in without its terminating NUL. Because the certificate's own key is part of the
// message, an extension copied into a certificate with another key does not verify.
Bytes signature_message(std::span<const std::uint8_t> spki) {
  Bytes msg(kTlsSignaturePrefix, kTlsSignaturePrefix + std::strlen(kTlsSignaturePrefix));
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// Owns a buffer that GnuTLS allocates on export. Pass |d| to one such call only, since a second
// would overwrite the pointer and leak the first buffer.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::span<const std::uint8_t> span() const { return {d.data, d.size}; }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { gnutls_x509_crt_init(&c); }
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

struct Pubkey {
  gnutls_pubkey_t k = nullptr;
  Pubkey() { gnutls_pubkey_init(&k); }
  ~Pubkey() {
    if (k) gnutls_pubkey_deinit(k);
  }
};

struct Privkey {
  gnutls_x509_privkey_t k = nullptr;
  ~Privkey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};

// Returns the certificate's public key as DER SubjectPublicKeyInfo. The key must already be set in
// |crt|, which is why the builder calls this after gnutls_x509_crt_set_key.
Result<Bytes> spki_of(gnutls_x509_crt_t crt) {
  Pubkey pub;
  int rv = gnutls_pubkey_import_x509(pub.k, crt, 0);
  if (rv < 0) return tls_error("read certificate key", rv);
  Datum spki;
  rv = gnutls_pubkey_export2(pub.k, GNUTLS_X509_FMT_DER, &spki.d);
  if (rv < 0) return tls_error("export certificate key", rv);
  return Bytes(spki.span().begin(), spki.span().end());
}

}  // namespace

// |identity| supplies the name and the public key in the extension, |sign_as| the signature over
// the certificate key. They must be the same key pair for the result to verify; passing different
// ones gives a certificate that verify_peer_certificate refuses.
Result<Bytes> build_peer_certificate(gnutls_x509_privkey_t cert_key,
                                     const p2p::Ed25519KeyPair& identity,
                                     const p2p::Ed25519KeyPair& sign_as, std::time_t now) {
  Crt crt;
  if (!crt.c) return Error(Errc::kInternal, "allocate certificate");
  int rv = gnutls_x509_crt_set_version(crt.c, 3);
  if (rv < 0) return tls_error("certificate version", rv);
  std::uint8_t serial[16];
  rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  if (rv < 0) return tls_error("certificate serial", rv);
  serial[0] &= 0x7f;  // a positive integer
  // Keeps the first byte from being zero, so the serial has no leading zero byte: a random 0x80
  // becomes 0x00 above and 0x01 here.
  serial[0] |= 0x01;
  if ((rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0) {
    return tls_error("certificate serial", rv);
  }
  if ((rv = gnutls_x509_crt_set_activation_time(crt.c, now - kNotBeforeSlack)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + kValidity)) < 0) {
    return tls_error("certificate validity", rv);
  }
  // Subject and issuer get the same name, as a self-signed certificate needs. The verifier does
  // not read it; the identity comes from the extension alone.
  const std::string cn = p2p::PeerId::from_public_key(identity.public_key()).to_base58();
  rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                     static_cast<unsigned>(cn.size()));
  if (rv < 0) return tls_error("certificate subject", rv);
  rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                            static_cast<unsigned>(cn.size()));
  if (rv < 0) return tls_error("certificate issuer", rv);
  if ((rv = gnutls_x509_crt_set_key(crt.c, cert_key)) < 0) return tls_error("certificate key", rv);

  EP_ASSIGN_OR_RETURN(Bytes spki, spki_of(crt.c));
  const Bytes signature = sign_as.sign(signature_message(spki));
  const Bytes public_key = p2p::encode_public_key(identity.public_key());
  const Bytes ext = encode_signed_key(public_key, signature);
  // The last argument marks the extension critical, which is why the verifier has to pass
  // GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS.
  rv = gnutls_x509_crt_set_extension_by_oid(crt.c, kPeerIdentityExtensionOid, ext.data(),
                                            ext.size(), 1);
  if (rv < 0) return tls_error("certificate identity extension", rv);
  // Signing comes after every field is set, because the signature covers them all, the extension
  // included.
  rv = gnutls_x509_crt_sign2(crt.c, crt.c, cert_key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return tls_error("sign certificate", rv);
  Datum der;
  rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d);
  if (rv < 0) return tls_error("export certificate", rv);
  return Bytes(der.span().begin(), der.span().end());
}

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const p2p::Ed25519KeyPair& identity) {
  Privkey key;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv < 0) return tls_error("allocate certificate key", rv);
  rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return tls_error("generate certificate key", rv);
  EP_ASSIGN_OR_RETURN(Bytes der,
                      build_peer_certificate(key.k, identity, identity, std::time(nullptr)));

  // From here on an early return also frees the credentials, through the destructor of |out|.
  std::shared_ptr<TlsIdentity> out(new TlsIdentity());
  out->certificate_der_ = std::move(der);
  out->peer_id_ = p2p::PeerId::from_public_key(identity.public_key());
  rv = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rv < 0) return tls_error("allocate TLS credentials", rv);
  Crt crt;
  // |d| borrows the bytes held by |out| and must not be freed, hence a plain gnutls_datum_t and
  // not a Datum.
  gnutls_datum_t d{out->certificate_der_.data(),
                   static_cast<unsigned>(out->certificate_der_.size())};
  rv = gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_DER);
  if (rv < 0) return tls_error("import own certificate", rv);
  rv = gnutls_certificate_set_x509_key(out->credentials_, &crt.c, 1, key.k);
  if (rv < 0) return tls_error("install own certificate", rv);
  return out;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Returns the identity the certificate proves, without comparing it to an expected one; that is
// left to the caller. The cheap structural checks come first and the identity signature last.
Result<p2p::PeerId> verify_peer_certificate(std::span<const gnutls_datum_t> chain,
                                            std::time_t now) {
  if (chain.size() != 1) return refuse("chain must hold exactly one certificate");
  Crt crt;
  if (!crt.c) return Error(Errc::kInternal, "allocate certificate");
  if (gnutls_x509_crt_import(crt.c, &chain[0], GNUTLS_X509_FMT_DER) < 0) {
    return refuse("does not parse");
  }
  const std::time_t not_before = gnutls_x509_crt_get_activation_time(crt.c);
  const std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt.c);
  // GnuTLS reports an unreadable time as -1, which must be ruled out before comparing. Both ends
  // of the validity period are inclusive.
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1) ||
      now < not_before || now > not_after) {
    return refuse("is not valid at this time");
  }
  unsigned status = 0;
  // The certificate is its own issuer without being marked as a CA, so the CA requirement is
  // lifted. Time checks are off because the test above already made them against |now| and not the
  // system clock.
  const unsigned flags = GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                         GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                         GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS;
  // The certificate is passed as its own sole trust anchor. Both results matter: the call can
  // succeed and still report a bad signature through |status|.
  if (gnutls_x509_crt_verify(crt.c, &crt.c, 1, flags, &status) < 0 || status != 0) {
    return refuse("is not correctly self-signed");
  }

  // The identity extension, exactly once.
  Datum ext;
  std::size_t found = 0;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned crit = 0;
    const int rv = gnutls_x509_crt_get_extension_info(crt.c, i, oid, &oid_size, &crit);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv < 0) return refuse("has an unreadable extension");
    if (std::string_view(oid) == kPeerIdentityExtensionOid) {
      // Counting before the read means |ext| is filled at most once, and a certificate with two
      // identities is refused instead of one being picked.
      if (++found > 1) return refuse("carries the identity extension twice");
      if (gnutls_x509_crt_get_extension_data2(crt.c, i, &ext.d) < 0) {
        return refuse("has an unreadable identity extension");
      }
    }
  }
  if (found == 0) return refuse("carries no identity extension");

  std::span<const std::uint8_t> in = ext.span();
  std::span<const std::uint8_t> seq, public_key, signature;
  // Order matters: the SEQUENCE must use up the whole extension, then key and signature must use
  // up the whole SEQUENCE. Trailing bytes at either level are refused. The spans point into |ext|,
  // which outlives their use.
  if (!take_der(in, 0x30, seq) || !in.empty() || !take_der(seq, 0x04, public_key) ||
      !take_der(seq, 0x04, signature) || !seq.empty()) {
    return refuse("has a malformed identity extension");
  }
  auto key = p2p::decode_public_key(public_key);
  if (!key) return refuse("has an unreadable identity key: " + key.error().message);
  if (key->type != p2p::KeyType::kEd25519) {
    return refuse("has an unsupported identity key type " +
                  std::string(p2p::key_type_name(key->type)));
  }
  EP_ASSIGN_OR_RETURN(Bytes spki, spki_of(crt.c));
  // Ties the two keys together: the identity key must have signed this certificate's own public
  // key, recomputed here from the certificate.
  if (!p2p::verify_signature(*key, signature_message(spki), signature)) {
    return refuse("identity signature does not verify");
  }
  return p2p::PeerId::from_public_key(*key);
}

}  // namespace tarnbeck::quic
