// Fuzz target: the check of the certificate a QUIC peer presents, which runs before the peer has
// proven anything. The first byte picks what the rest is: a whole certificate (DER); the value
// of the identity extension inside an otherwise sound, correctly self-signed certificate; or
// byte changes to a sound certificate. A certificate that passes must name the peer whose key
// its extension carries.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/peer/identity_key.h"
#include "quic-transport/peer_certificate.h"

namespace {

using namespace tarnbeck;
using namespace tarnbeck::quic;

constexpr std::time_t kNow = 1'750'000'000;

struct Fixture {
  gnutls_x509_privkey_t cert_key = nullptr;
  p2p::Ed25519KeyPair identity = std::move(*p2p::Ed25519KeyPair::from_seed(Bytes(32, 9)));
  std::vector<std::uint8_t> sound;
  Fixture() {
    gnutls_global_init();
    gnutls_x509_privkey_init(&cert_key);
    if (gnutls_x509_privkey_generate(cert_key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0) {
      std::abort();
    }
    auto der = build_peer_certificate(cert_key, identity, identity, kNow);
    if (!der) std::abort();
    sound = std::move(*der);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Result<p2p::PeerId> verify(std::vector<std::uint8_t>& der) {
  gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
  return verify_peer_certificate(std::span<const gnutls_datum_t>(&d, 1), kNow);
}

// A self-signed certificate like the sound one whose identity extension holds |value|.
std::vector<std::uint8_t> with_extension(const std::uint8_t* value, std::size_t size) {
  Fixture& f = fixture();
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {0x11, 0x22, 0x33};
  const char cn[] = "fuzz";
  std::vector<std::uint8_t> out;
  gnutls_datum_t der{};
  if (gnutls_x509_crt_set_version(crt, 3) >= 0 &&
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial) >= 0 &&
      gnutls_x509_crt_set_activation_time(crt, kNow - 3600) >= 0 &&
      gnutls_x509_crt_set_expiration_time(crt, kNow + 3600) >= 0 &&
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1) >= 0 &&
      gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                           sizeof cn - 1) >= 0 &&
      gnutls_x509_crt_set_key(crt, f.cert_key) >= 0 &&
      gnutls_x509_crt_set_extension_by_oid(crt, kPeerIdentityExtensionOid, value, size, 1) >= 0 &&
      gnutls_x509_crt_sign2(crt, crt, f.cert_key, GNUTLS_DIG_SHA256, 0) >= 0 &&
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) >= 0) {
    out.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      std::vector<std::uint8_t> der(rest, rest + n);
      (void)verify(der);
      break;
    }
    case 1: {
      // GnuTLS reads an extension value of size 0 as a NUL-terminated string.
      if (n == 0) break;
      std::vector<std::uint8_t> der = with_extension(rest, n);
      if (der.empty()) break;
      // The certificate key never signed for an identity here, so no extension can pass unless
      // it carries a signature by the key it names.
      if (auto id = verify(der)) {
        auto key = p2p::extract_ed25519_key(*id);
        if (!key) std::abort();
      }
      break;
    }
    default: {
      // Pairs of (position, value) written over the sound certificate.
      std::vector<std::uint8_t> der = f.sound;
      for (std::size_t i = 0; i + 2 < n; i += 3) {
        const std::size_t at = (std::size_t{rest[i]} << 8 | rest[i + 1]) % der.size();
        der[at] = rest[i + 2];
      }
      auto id = verify(der);
      if (n < 3 && (!id || *id != p2p::PeerId::from_public_key(f.identity.public_key()))) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
