/*
 * Checks key derivation and part sealing against fixed vectors, against each other and at their
 * limits. Derivations are compared with the values in the interop fixture and with an RFC 5869
 * vector, while fresh random keys show that sender and receiver meet at one key. The sealing tests
 * take the output apart with open_part and read the counters back from the nonces. Large buffers
 * appear only where a frame boundary matters; elsewhere a few bytes with a chosen part number and
 * part size reach the same arithmetic.
 */
#include "core/crypto/key_agreement.h"

#include <gtest/gtest.h>

#include "core/crypto/interop_fixture.h"
#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {
namespace {

using testing::interop;
using testing::key_from;

TEST(KeyAgreementTest, LabelsHaveTheirLengthsAndDiffer) {
  EXPECT_EQ(kTransferKeyLabel.size(), 20u);
  EXPECT_EQ(kShuttlePairKeyLabel.size(), 24u);
  EXPECT_EQ(kPackageIndexKeyLabel.size(), 25u);
  // This other label is also 20 bytes long, so the length checks above could not tell the two
  // apart.
  EXPECT_NE(kTransferKeyLabel, "tarnbeck-epk-task-v1");
}

// One endpoint secret feeds both the transfer and the shuttle derivation, so a mix-up of labels or
// salts shows as a mismatch with the fixture.
TEST(KeyAgreementTest, MatchesIndependentDerivations) {
  const auto& fx = interop();
  const Key32 endpoint_secret = key_from(fx["endpoint_x25519_secret"]);
  EXPECT_EQ(encode_base64(x25519_public_key(endpoint_secret)), fx["endpoint_x25519_public"]);

  const std::string tid = fx["transfer"]["transfer_id"];
  // The overload is chosen by the first argument: a Key32 selects the receiver form, a string the
  // sender form.
  auto transfer = derive_transfer_key(
      endpoint_secret, fx["transfer"]["ephemeral_public"].get<std::string>(), as_bytes(tid));
  ASSERT_TRUE(transfer);
  EXPECT_EQ(*transfer, key_from(fx["transfer"]["key"]));

  const std::string pid = fx["shuttle"]["pair_id"];
  auto pair = derive_shuttle_pair_key(endpoint_secret, fx["peer_x25519_public"].get<std::string>(),
                                      as_bytes(pid));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, key_from(fx["shuttle"]["key"]));
  // Swapping the roles gives the same key; another pair id gives another.
  auto swapped =
      derive_shuttle_pair_key(key_from(fx["peer_x25519_secret"]),
                              fx["endpoint_x25519_public"].get<std::string>(), as_bytes(pid));
  EXPECT_EQ(swapped, pair);
  EXPECT_NE(derive_shuttle_pair_key(endpoint_secret, fx["peer_x25519_public"].get<std::string>(),
                                    as_bytes("pair-20")),
            pair);

  auto index = derive_package_index_key(key_from(fx["package_index"]["archive_key"]));
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, key_from(fx["package_index"]["key"]));
}

// Two sender calls with the same receiver and salt must still differ, because each makes its own
// ephemeral pair. The receiver then recovers each key from the matching public text, and changing
// only the salt to "t-2" breaks the match.
TEST(KeyAgreementTest, SenderAndReceiverFormsAgree) {
  Key32 receiver_secret;
  fill_random(receiver_secret);
  const std::string receiver_pub = encode_base64(x25519_public_key(receiver_secret));
  auto a = derive_transfer_key(receiver_pub, as_bytes("t-1"));
  auto b = derive_transfer_key(receiver_pub, as_bytes("t-1"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ephemeral_public.size(), 44u);
  EXPECT_NE(a->ephemeral_public, b->ephemeral_public);
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(derive_transfer_key(receiver_secret, a->ephemeral_public, as_bytes("t-1")), a->key);
  EXPECT_EQ(derive_transfer_key(receiver_secret, b->ephemeral_public, as_bytes("t-1")), b->key);
  EXPECT_NE(derive_transfer_key(receiver_secret, a->ephemeral_public, as_bytes("t-2")), a->key);
}

TEST(KeyAgreementTest, TextThatIsNotAKeyGivesNothing) {
  // Clamping makes any 32 bytes usable as an X25519 secret, so all zeros will do and the refusals
  // below come from the peer text.
  const Key32 secret{};
  const std::string good = encode_base64(Bytes(32, 9));
  // Inputs of 31, 32 and 33 bytes all encode to 44 characters, so text length alone cannot reject
  // the wrong sizes. For 32 bytes the 43 data characters hold 258 bits, and the 2 spare ones must
  // be zero; "B" sets one of them.
  const std::string cases[] = {
      good.substr(0, 43),           // padding dropped
      good.substr(0, 42) + "B=",    // non-zero trailing bits
      encode_base64(Bytes(31, 9)),  // 31 bytes
      encode_base64(Bytes(33, 9)),  // 33 bytes
      "not base64 at all!!!!!!!!!!!!!!!!!!!!!!!!!!",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(derive_transfer_key(text, as_bytes("s"))) << text;
    EXPECT_FALSE(derive_transfer_key(secret, text, as_bytes("s"))) << text;
    EXPECT_FALSE(derive_shuttle_pair_key(secret, text, as_bytes("s"))) << text;
  }
  // A low-order point gives an all-zero shared secret, which is refused.
  EXPECT_FALSE(derive_shuttle_pair_key(secret, encode_base64(Bytes(32, 0)), as_bytes("s")));
}

TEST(KeyAgreementTest, HkdfMatchesRfc5869CaseOne) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes info_bytes = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  const Key32 prk = hkdf_extract_sha256(std::span<const std::uint8_t>(salt), ikm);
  EXPECT_EQ(to_lower_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // The ten info bytes are split 4 and 6, so the expected output appears only if the pieces are
  // joined with nothing between them.
  const std::string_view info[] = {as_text(info_bytes).substr(0, 4), as_text(info_bytes).substr(4)};
  // 42 bytes take two rounds, which covers both the chaining of the previous block and the cut of
  // the last one to 10 bytes.
  auto okm = hkdf_expand_sha256(prk, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_lower_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_FALSE(hkdf_expand_sha256(prk, info, 8161));
  EXPECT_TRUE(hkdf_expand_sha256(prk, info, 8160));
}

TEST(KeyAgreementTest, OpenIfKeyed) {
  Key32 key;
  fill_random(key);
  const Bytes plain = {1, 2, 3};
  EXPECT_EQ(*open_if_keyed(plain, std::nullopt), plain);
  EXPECT_EQ(*open_if_keyed(*seal(key, plain), key), plain);
  Bytes bad = *seal(key, plain);
  bad.back() ^= 1;
  // The text doubles because open_if_keyed puts its prefix before the sealing layer's own
  // identical message.
  EXPECT_EQ(open_if_keyed(bad, key).error().message, "Decryption failed: Decryption failed");
  // A sealed blob is 28 bytes longer than its plaintext, so 27 bytes is the longest input that is
  // still too short.
  EXPECT_EQ(open_if_keyed(Bytes(27), key).error().message,
            "Decryption failed: Invalid data: Encrypted data too short (missing nonce or tag)");
}

// Splits a sealed part into (counter, plaintext) pairs.
std::vector<std::pair<std::uint32_t, Bytes>> open_part(const Key32& key, const Bytes& sealed,
                                                       std::size_t plain_len) {
  std::vector<std::pair<std::uint32_t, Bytes>> frames;
  std::size_t at = 0;
  while (at < sealed.size()) {
    // Frames carry no length field, so their borders follow from |plain_len|, which must be the
    // exact plaintext size. For 8 MiB + 1 the steps are 8388636 bytes, then 29.
    const std::size_t plain = std::min<std::size_t>(kUploadFrameSize, plain_len);
    plain_len -= plain;
    const std::size_t len = plain + 28;
    Bytes blob(sealed.begin() + at, sealed.begin() + at + len);
    const std::uint32_t counter = (blob[0] << 24) | (blob[1] << 16) | (blob[2] << 8) | blob[3];
    frames.emplace_back(counter, *open_sealed_data(key, blob));
    at += len;
  }
  return frames;
}

TEST(KeyAgreementTest, SealUploadPartFramesAndCounters) {
  Key32 key;
  fill_random(key);
  const Bytes small = {5, 6, 7};
  EXPECT_EQ(*seal_upload_part(small, std::nullopt, 1, 100), small);
  // An empty part gives empty output even with a key, not a lone frame of 28 bytes.
  EXPECT_TRUE(seal_upload_part(Bytes{}, key, 1, 100)->empty());

  const std::uint64_t mib = 1 << 20;
  {
    Bytes exact(8 * mib, 1);
    auto sealed = seal_upload_part(exact, key, 1, 8 * mib);
    ASSERT_TRUE(sealed);
    // 8388608 bytes of plaintext plus 28 for one frame: a part of exactly 8 MiB must not gain an
    // empty second frame.
    EXPECT_EQ(sealed->size(), 8388636u);
  }
  {
    Bytes plus_one(8 * mib + 1, 2);
    // The declared part size is 16 MiB because 8 MiB would allow one frame and this part needs
    // two.
    auto sealed = seal_upload_part(plus_one, key, 1, 16 * mib);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 8388636u + 29u);
    auto frames = open_part(key, *sealed, plus_one.size());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, 1u);
    EXPECT_EQ(frames[1].first, 2u);
    EXPECT_EQ(frames[1].second, Bytes(1, 2));
  }
  struct Case {
    std::uint64_t part_size;
    std::uint32_t part;
    std::uint32_t first_counter;
  };
  // Frames per part are 4, 1, 2 and 2 here, so the first counters are 1 * 4 + 1 = 5, 2 * 1 + 1 =
  // 3, 1 * 2 + 1 = 3 and 1. The 10 bytes sealed do not affect them.
  const Case cases[] = {{32 * mib, 2, 5}, {5 * mib, 3, 3}, {12 * mib, 2, 3}, {12 * mib, 1, 1}};
  for (const Case& c : cases) {
    auto sealed = seal_upload_part(Bytes(10, 3), key, c.part, c.part_size);
    ASSERT_TRUE(sealed);
    auto frames = open_part(key, *sealed, 10);
    EXPECT_EQ(frames.at(0).first, c.first_counter) << c.part_size << "/" << c.part;
  }
}

TEST(KeyAgreementTest, SealUploadPartNeverWrapsTheCounter) {
  Key32 key{};
  const std::uint64_t mib = 1 << 20;
  // Two frames per part put the first counter at 4294967294 * 2 + 1, beyond 32 bits, though the
  // part itself holds just 10 bytes.
  auto wrapped = seal_upload_part(Bytes(10), key, 0xFFFFFFFF, 16 * mib);
  ASSERT_FALSE(wrapped);
  EXPECT_NE(wrapped.error().message.find("frame counter out of range"), std::string::npos);
  EXPECT_FALSE(seal_upload_part(Bytes(10), key, 0, 8 * mib));
  EXPECT_TRUE(seal_upload_part(Bytes(10), key, 0xFFFFFFFF, 8 * mib));  // last counter, no wrap
  // A part larger than the declared part size would reuse the next part's counters.
  EXPECT_FALSE(seal_upload_part(Bytes(8 * mib + 1), key, 1, 8 * mib));
}

}  // namespace
}  // namespace tarnbeck::crypto
