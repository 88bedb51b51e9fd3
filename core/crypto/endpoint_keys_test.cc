/*
 * Exercises key storage, signatures, point validation, fingerprints and the SHA-256 hasher under
 * them. Fresh keys travel through a configuration record as base64 text and must come back with
 * the same public halves, while spoiled texts must load as nothing. A round trip alone would hide
 * a mistake made the same way in both directions, so other tests compare against values from the
 * interop fixture. The tests share nothing but that fixture.
 */
#include "core/crypto/endpoint_keys.h"

#include <gtest/gtest.h>

#include "core/crypto/interop_fixture.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sha256.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {
namespace {

using testing::interop;

// Stands in for the configuration document: any record with the two members works.
struct FakeConfig {
  std::optional<std::string> ed25519_private_key;
  std::optional<std::string> x25519_private_key;
};

TEST(EndpointKeysTest, GenerateStoreLoadRoundTrip) {
  const EndpointKeys a = generate_endpoint_keys();
  const EndpointKeys b = generate_endpoint_keys();
  EXPECT_NE(a.signing.seed().bytes(), b.signing.seed().bytes());
  EXPECT_NE(a.agreement_secret.bytes(), b.agreement_secret.bytes());
  // The seed and the agreement secret are separate draws, so one set of keys must not hold the
  // same 32 bytes twice.
  EXPECT_NE(a.signing.seed().bytes(), a.agreement_secret.bytes());

  FakeConfig config;
  store_endpoint_keys(a, config);
  ASSERT_TRUE(config.ed25519_private_key && config.x25519_private_key);
  // 32 bytes are ten groups of three plus two: 40 characters, then three more and one "=", which
  // makes 44.
  EXPECT_EQ(config.ed25519_private_key->size(), 44u);
  auto loaded = load_endpoint_keys(config);
  ASSERT_TRUE(loaded);
  // The public halves are computed from the secrets, so equal public texts show that both secrets
  // survived the trip.
  EXPECT_EQ(ed25519_public_key_text(*loaded), ed25519_public_key_text(a));
  EXPECT_EQ(x25519_public_key_text(*loaded), x25519_public_key_text(a));
  EXPECT_EQ(x25519_public_key_text(a).size(), 44u);
  EXPECT_EQ(signing_key_from_bytes(a).public_key(), a.signing.public_key());
}

TEST(EndpointKeysTest, IncompleteOrMalformedStoredKeysLoadAsNothing) {
  const std::string good = encode_base64(Bytes(32, 1));
  // Each row spoils one member and keeps the other good, so a loader that checked just one of them
  // would be caught. The 43-character row loses only its "=", which shows that padding is
  // required.
  const FakeConfig cases[] = {
      {good, std::nullopt},
      {std::nullopt, good},
      {encode_base64(Bytes(48, 1)), good},  // 64 characters, 48 bytes
      {good, "!!!not-base64!!!"},
      {good, good.substr(0, 43)},
  };
  for (const FakeConfig& c : cases) EXPECT_FALSE(load_endpoint_keys(c));
  // The unspoiled text loads in both members, so the failures above come from the spoiled member
  // alone.
  EXPECT_TRUE(load_endpoint_keys(FakeConfig{good, good}));
}

TEST(EndpointKeysTest, PublicKeysMatchIndependentTools) {
  const auto& fx = interop();
  FakeConfig config{fx["org_seed"], fx["endpoint_x25519_secret"]};
  auto keys = load_endpoint_keys(config);
  ASSERT_TRUE(keys);
  EXPECT_EQ(ed25519_public_key_text(*keys), fx["org_public_key"]);
  EXPECT_EQ(x25519_public_key_text(*keys), fx["endpoint_x25519_public"]);
}

TEST(EndpointKeysTest, VerifiesSignaturesMadeByOpenssl) {
  const auto& fx = interop();
  const std::string org = fx["org_public_key"];
  const std::string payload = fx["request"]["payload"];
  const std::string sig = fx["request"]["signature"];
  EXPECT_TRUE(verify_ed25519_signature(org, as_bytes(payload), sig));
  EXPECT_FALSE(
      verify_ed25519_signature(fx["agent_public_key"].get<std::string>(), as_bytes(payload), sig));
  // One added space must break the signature: the exact payload bytes are signed, without
  // trimming.
  EXPECT_FALSE(verify_ed25519_signature(org, as_bytes(payload + " "), sig));
  auto sig_bytes = decode_base64(sig);
  // The 63 bytes left still encode to valid base64, so the length rule has to reject them, not the
  // decoder.
  sig_bytes->pop_back();
  EXPECT_FALSE(verify_ed25519_signature(org, as_bytes(payload), encode_base64(*sig_bytes)));
  EXPECT_FALSE(verify_ed25519_signature(org, as_bytes(payload), "not base64"));
}

TEST(EndpointKeysTest, SignsWhatOthersVerify) {
  const EndpointKeys keys = generate_endpoint_keys();
  const auto sig = keys.signing.sign(as_bytes("hello"));
  EXPECT_TRUE(verify_ed25519_signature(ed25519_public_key_text(keys), as_bytes("hello"),
                                       encode_base64(sig)));
}

TEST(EndpointKeysTest, PointValidation) {
  const auto& fx = interop();
  EXPECT_TRUE(ed25519_public_key_is_valid(testing::key_from(fx["org_public_key"])));
  Key32 identity{};  // y = 1: the neutral element, a valid encoding
  identity[0] = 1;
  EXPECT_TRUE(ed25519_public_key_is_valid(identity));
  Key32 neg_zero = identity;  // x = 0 with the sign bit set
  // The encoding is little-endian with y in the low 255 bits, so this top bit of the last byte
  // changes only the sign of x.
  neg_zero[31] |= 0x80;
  EXPECT_FALSE(ed25519_public_key_is_valid(neg_zero));
  Key32 y2{};  // y = 2 has no x on the curve
  y2[0] = 2;
  EXPECT_FALSE(ed25519_public_key_is_valid(y2));
  Key32 big;  // y = 2^255 - 1, not below the field prime
  // The field prime is 2^255 - 19, so this y is 18 above it. The sign bit is cleared below, which
  // leaves the range of y as the reason for rejection.
  big.fill(0xFF);
  big[31] = 0x7F;
  EXPECT_FALSE(ed25519_public_key_is_valid(big));
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(y2));
  EXPECT_FALSE(
      verify_ed25519_signature(encode_base64(y2), as_bytes("m"), encode_base64(Bytes(64))));
  // Random keys from the generator are always valid.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ed25519_public_key_is_valid(generate_endpoint_keys().signing.public_key()));
  }
}

TEST(EndpointKeysTest, Fingerprints) {
  const Bytes zeros(32, 0);
  const auto digest = sha256(zeros);
  EXPECT_EQ(key_fingerprint(encode_base64(zeros)), encode_base64(digest).substr(0, 16));
  EXPECT_EQ(key_fingerprint(encode_base64(zeros))->size(), 16u);
  EXPECT_FALSE(key_fingerprint("abc$"));
  EXPECT_EQ(key_fingerprint(""), encode_base64(sha256(Bytes{})).substr(0, 16));
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  {
    Sha256 h;
    h.update(as_bytes("ab"));
    h.update(as_bytes(""));
    h.update(as_bytes("c"));
    EXPECT_EQ(to_lower_hex(h.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  Bytes data(1000);
  // The product wraps at 256, and neighbouring 64-byte blocks differ, so hashing blocks in the
  // wrong order would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The splits cover an empty first piece, a partial block, exactly one 64-byte block, and a
  // single byte left for the second piece.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{999}}) {
    Sha256 h;
    h.update(std::span<const std::uint8_t>(data).first(split));
    h.update(std::span<const std::uint8_t>(data).subspan(split));
    EXPECT_EQ(h.finish(), sha256(data)) << split;
  }
}

}  // namespace
}  // namespace tarnbeck::crypto
