/*
 * Loads, generates and writes out an endpoint's Ed25519 and X25519 keys, and signs and verifies
 * with them. Private keys enter as 32 raw bytes, either decoded from base64 or drawn at random,
 * and the local copies are wiped once the key objects exist. Public keys from outside pass a curve
 * check before they become a verifying key. Bad input yields nullopt or false, whereas a failing
 * signing operation or key setup ends the process.
 */
#include "core/crypto/endpoint_keys.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/crypto/key_agreement.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Ends the process when allocation fails, so callers use the result without a null test.
BnPtr bn() {
  BnPtr b(BN_new());
  if (!b) fatal("out of memory");
  return b;
}

// Field constants of edwards25519: p = 2^255 - 19 and d = -121665 / 121666 mod p.
struct CurveConstants {
  BnPtr p, d, sqrt_m1, exp_p58, exp_p14;
};

// Built on the first call, which C++ makes safe across threads for a local static, and
// deliberately kept until the process ends. Later calls only read it.
const CurveConstants& curve() {
  static const CurveConstants* c = [] {
    auto* k = new CurveConstants{bn(), bn(), bn(), bn(), bn()};
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    BnPtr two = bn(), t = bn(), num = bn(), den = bn();
    BN_set_word(two.get(), 2);
    BN_set_word(t.get(), 255);
    BN_exp(k->p.get(), two.get(), t.get(), ctx.get());
    BN_sub_word(k->p.get(), 19);
    // d = -121665 * inverse(121666)
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665 mod p, which keeps the numerator non-negative.
    BN_sub(num.get(), k->p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), k->p.get(), ctx.get());
    BN_mod_mul(k->d.get(), num.get(), den.get(), k->p.get(), ctx.get());
    // (p - 5) / 8 and (p - 1) / 4
    BN_copy(k->exp_p58.get(), k->p.get());
    BN_sub_word(k->exp_p58.get(), 5);
    BN_rshift(k->exp_p58.get(), k->exp_p58.get(), 3);
    BN_copy(k->exp_p14.get(), k->p.get());
    BN_sub_word(k->exp_p14.get(), 1);
    BN_rshift(k->exp_p14.get(), k->exp_p14.get(), 2);
    // p is 5 mod 8, so 2 has no square root mod p and 2^((p-1)/2) is -1. Hence 2^((p-1)/4) squares
    // to -1.
    BN_mod_exp(k->sqrt_m1.get(), two.get(), k->exp_p14.get(), k->p.get(), ctx.get());
    return k;
  }();
  return *c;
}

// The result is empty when OpenSSL refuses the key; callers must test it.
std::shared_ptr<EVP_PKEY> raw_ed25519_public(const Key32& key) {
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free);
}

}  // namespace

// Tells whether the 32 bytes decode to a curve point. They hold y in little-endian order with the
// sign of x in the top bit. The curve equation gives x^2 = u / v, so the key is valid when that
// quotient has a square root that agrees with the sign bit.
bool ed25519_public_key_is_valid(const Key32& key) {
  const CurveConstants& c = curve();
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!ctx) return false;
  Key32 y_bytes = key;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  // The sign bit must go before y is read, or it would add 2^255 to the number and fail the range
  // test.
  y_bytes[31] &= 0x7F;
  BnPtr y(BN_lebin2bn(y_bytes.data(), 32, nullptr));
  // Values from p to 2^255 - 1 would be second spellings of 0 to 18; for example, the bytes of p
  // itself would mean y = 0.
  if (!y || BN_cmp(y.get(), c.p.get()) >= 0) return false;  // non-canonical y
  BnPtr y2 = bn(), u = bn(), v = bn(), v3 = bn(), v7 = bn(), x = bn(), t = bn(), vx2 = bn();
  BN_CTX* cx = ctx.get();
  const BIGNUM* p = c.p.get();
  BN_mod_sqr(y2.get(), y.get(), p, cx);
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p, cx);  // u = y^2 - 1
  BN_mod_mul(v.get(), c.d.get(), y2.get(), p, cx);
  BN_mod_add(v.get(), v.get(), BN_value_one(), p, cx);  // v = d y^2 + 1
  BN_mod_sqr(v3.get(), v.get(), p, cx);
  BN_mod_mul(v3.get(), v3.get(), v.get(), p, cx);  // v^3
  BN_mod_sqr(v7.get(), v3.get(), p, cx);
  BN_mod_mul(v7.get(), v7.get(), v.get(), p, cx);        // v^7
  BN_mod_mul(t.get(), u.get(), v7.get(), p, cx);         // u v^7
  // This one power serves for both the division and the root: x works out as (u/v)^((p+3)/8), with
  // no modular inverse needed.
  BN_mod_exp(t.get(), t.get(), c.exp_p58.get(), p, cx);  // (u v^7)^((p-5)/8)
  BN_mod_mul(x.get(), u.get(), v3.get(), p, cx);
  BN_mod_mul(x.get(), x.get(), t.get(), p, cx);  // x = u v^3 (u v^7)^((p-5)/8)
  BN_mod_sqr(vx2.get(), x.get(), p, cx);
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p, cx);  // v x^2
  BnPtr neg_u = bn();
  BN_mod_sub(neg_u.get(), p, u.get(), p, cx);
  // For a square u/v the candidate gives v x^2 = u or v x^2 = -u. In the second case a factor of
  // sqrt(-1) flips the sign and makes x a root.
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    BN_mod_mul(x.get(), x.get(), c.sqrt_m1.get(), p, cx);
  } else {
    return false;  // no square root: not on the curve
  }
  // A nonzero x has a partner p - x of the other parity, so either sign bit can be met. Zero has
  // no partner: y = 1 gives u = 0 and x = 0, and is valid only with the sign bit clear.
  if (BN_is_zero(x.get()) && x_sign) return false;
  return true;
}

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes(const Key32& key) {
  if (!ed25519_public_key_is_valid(key)) return std::nullopt;
  auto pkey = raw_ed25519_public(key);
  if (!pkey) return std::nullopt;
  return Ed25519VerifyingKey(key, std::move(pkey));
}

std::optional<Ed25519VerifyingKey> Ed25519VerifyingKey::from_base64(std::string_view text) {
  auto key = decode_base64_key32(text);
  if (!key) return std::nullopt;
  return from_bytes(*key);
}

bool Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64 || !pkey_) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  // An empty span may carry a null data pointer, so an empty message is passed as this byte's
  // address with length 0.
  static const std::uint8_t kEmpty = 0;
  // Only 1 means a good signature; OpenSSL reports a mismatch or an error with other values, some
  // of them negative, which a plain truth test would accept. No digest is named because Ed25519
  // does its own hashing.
  const bool good =
      EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) == 1 &&
      EVP_DigestVerify(md, signature.data(), signature.size(),
                       message.empty() ? &kEmpty : message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return good;
}

Ed25519SigningKey::Ed25519SigningKey(const Key32& seed) : seed_(seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (pkey == nullptr) fatal("Ed25519 key setup failed");
  std::size_t len = public_key_.size();
  const int rc = EVP_PKEY_get_raw_public_key(pkey, public_key_.data(), &len);
  EVP_PKEY_free(pkey);
  if (rc != 1 || len != 32) fatal("Ed25519 public key failed");
}

// Builds an OpenSSL key from the seed for each call. Both frees accept null and run before the
// result is tested, so a partial setup is released too.
std::array<std::uint8_t, 64> Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.bytes().data(), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Goes in as the room in sig and comes back as the number of bytes written.
  std::size_t len = sig.size();
  static const std::uint8_t kEmpty = 0;
  const bool good =
      pkey != nullptr && md != nullptr &&
      EVP_DigestSignInit_ex(md, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestSign(md, sig.data(), &len, message.empty() ? &kEmpty : message.data(),
                     message.size()) == 1 &&
      len == 64;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!good) fatal("Ed25519 signing failed");
  return sig;
}

std::optional<EndpointKeys> load_endpoint_keys(const EndpointKeyTexts& texts) {
  if (!texts.ed25519_private_key || !texts.x25519_private_key) return std::nullopt;
  auto seed = decode_base64_key32(*texts.ed25519_private_key);
  if (!seed) return std::nullopt;
  auto secret = decode_base64_key32(*texts.x25519_private_key);
  if (!secret) {
    // The seed is already decoded here, so this early return has to wipe it as well.
    secure_zero(*seed);
    return std::nullopt;
  }
  EndpointKeys keys{Ed25519SigningKey(*seed), SecretKey32(*secret)};
  // Wiping has to follow the construction of both keys; done sooner, they would be built from
  // zeros.
  secure_zero(*seed);
  secure_zero(*secret);
  return keys;
}

EndpointKeys generate_endpoint_keys() {
  Key32 seed{}, secret{};
  fill_random(seed);
  fill_random(secret);
  EndpointKeys keys{Ed25519SigningKey(seed), SecretKey32(secret)};
  secure_zero(seed);
  secure_zero(secret);
  return keys;
}

EndpointKeyTexts endpoint_key_texts(const EndpointKeys& keys) {
  return EndpointKeyTexts{encode_base64(keys.signing.seed().bytes()),
                          encode_base64(keys.agreement_secret.bytes())};
}

Ed25519SigningKey signing_key_from_bytes(const EndpointKeys& keys) {
  return Ed25519SigningKey(keys.signing.seed().bytes());
}

std::string ed25519_public_key_text(const EndpointKeys& keys) {
  return encode_base64(keys.signing.public_key());
}

// Derived from the secret on each call, unlike the Ed25519 public key, which the signing key keeps
// from its construction.
std::string x25519_public_key_text(const EndpointKeys& keys) {
  return encode_base64(x25519_public_key(keys.agreement_secret.bytes()));
}

// Malformed base64, an invalid key, a wrong signature length and a mismatch all give the same
// false.
bool verify_ed25519_signature(std::string_view public_key_b64,
                              std::span<const std::uint8_t> message,
                              std::string_view signature_b64) {
  auto key = Ed25519VerifyingKey::from_base64(public_key_b64);
  if (!key) return false;
  auto sig = decode_base64(signature_b64);
  if (!sig || sig->size() != 64) return false;
  return key->verify(message, *sig);
}

// Sixteen base64 characters of 6 bits each carry 96 bits, the first 12 bytes of the digest.
std::string key_fingerprint_of(std::span<const std::uint8_t> key) {
  return encode_base64(sha256(key)).substr(0, 16);
}

// Hashes the decoded bytes, not the text, and sets no length, so it serves both kinds of public
// key.
std::optional<std::string> key_fingerprint(std::string_view key_b64) {
  auto bytes = decode_base64(key_b64);
  if (!bytes) return std::nullopt;
  return key_fingerprint_of(*bytes);
}

}  // namespace tarnbeck::crypto
