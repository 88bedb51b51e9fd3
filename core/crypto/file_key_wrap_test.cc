/*
 * Exercises unwrapping one recipient entry, reading entries from JSON, and choosing a manifest's
 * file key. wrap_for builds good entries, which tests then spoil one part at a time. The manifest
 * tests tell the two key sources apart by trial: a frame sealed under the expected key must open
 * with the returned cipher. Failures are told apart by message text, so rewording an error breaks
 * them.
 */
#include "core/crypto/file_key_wrap.h"

#include <gtest/gtest.h>

#include "core/crypto/interop_fixture.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/strict_base64.h"

namespace tarnbeck::crypto {
namespace {

using testing::interop;
using testing::key_from;

// Wraps |file_key| the way an outside uploader does (the test's own wrapper).
EnvelopeRecipient wrap_for(const Key32& recipient_public, const Key32& file_key,
                           std::string_view transfer_id, std::string kind = "endpoint") {
  // X25519 gives both sides the same secret: here the one-time secret meets the recipient's public
  // key, while unwrap_file_key uses the endpoint's secret with the one-time public key.
  Key32 eph;
  fill_random(eph);
  const Key32 shared = *x25519_shared_secret(eph, recipient_public);
  const Key32 wrap_key = hkdf_sha256_32(as_bytes(transfer_id), shared, kFileKeyWrapLabel);
  // The key id must be set first because the associated data below includes it; wrapped_key stays
  // empty until the sealing is done.
  EnvelopeRecipient e{kind, encode_base64(recipient_public), encode_base64(x25519_public_key(eph)),
                      ""};
  const std::string aad =
      std::string(kFileKeyWrapLabel) + "|" + std::string(transfer_id) + "|" + kind + "|" + e.key_id;
  std::uint8_t nonce[12];
  fill_random(nonce);
  Bytes wrapped(nonce, nonce + 12);
  auto sealed = seal_detached(SealingCipher(wrap_key), nonce, file_key, as_bytes(aad));
  wrapped.insert(wrapped.end(), sealed->begin(), sealed->end());
  e.wrapped_key = encode_base64(wrapped);
  return e;
}

// Takes its entry from the interop fixture instead of wrap_for, so a mistake made alike in
// wrap_for and unwrap_file_key would still show.
TEST(FileKeyWrapTest, OpensAKeyWrappedByPython) {
  const auto& fx = interop();
  auto entry = codec::read<EnvelopeRecipient>(fx["wrapped"]["recipient"].dump());
  ASSERT_TRUE(entry) << entry.error().message;
  auto key = unwrap_file_key(key_from(fx["endpoint_x25519_secret"]), *entry,
                             fx["wrapped"]["transfer_id"].get<std::string>());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, key_from(fx["wrapped"]["file_key"]));
  // Bound to the transfer id, the kind and the key id.
  EXPECT_EQ(
      unwrap_file_key(key_from(fx["endpoint_x25519_secret"]), *entry, "other").error().message,
      "Wrapped key did not verify");
  // A request is a known kind, so this passes the kind check and fails only at the tag, since the
  // kind text is part of the associated data.
  EnvelopeRecipient as_request = *entry;
  as_request.kind = "request";
  EXPECT_EQ(unwrap_file_key(key_from(fx["endpoint_x25519_secret"]), as_request,
                            fx["wrapped"]["transfer_id"].get<std::string>())
                .error()
                .message,
            "Wrapped key did not verify");
}

TEST(FileKeyWrapTest, MalformedEntries) {
  Key32 secret;
  fill_random(secret);
  const Key32 pub = x25519_public_key(secret);
  Key32 file_key;
  fill_random(file_key);
  const EnvelopeRecipient good = wrap_for(pub, file_key, "t");
  ASSERT_EQ(*unwrap_file_key(secret, good, "t"), file_key);

  auto with = [&](auto change) {
    EnvelopeRecipient e = good;
    change(e);
    return unwrap_file_key(secret, e, "t");
  };
  const Bytes wrapped = *decode_base64(good.wrapped_key);
  // In order: 59 bytes, 61 bytes, a 31-byte public key, text that is not base64, and an unknown
  // kind. Each is refused before key agreement.
  const auto malformed = {
      with([&](EnvelopeRecipient& e) {
        e.wrapped_key = encode_base64(Bytes(wrapped.begin(), wrapped.end() - 1));
      }),
      with([&](EnvelopeRecipient& e) {
        Bytes b = wrapped;
        b.push_back(0);
        e.wrapped_key = encode_base64(b);
      }),
      with([&](EnvelopeRecipient& e) { e.ephemeral_pub = encode_base64(Bytes(31, 1)); }),
      with([&](EnvelopeRecipient& e) { e.ephemeral_pub = "not base64"; }),
      with([&](EnvelopeRecipient& e) { e.kind = "someone"; }),
  };
  for (const auto& r : malformed) EXPECT_EQ(r.error().message, "Wrapped key is malformed");
  // One flipped bit in each position covers the nonce (0 to 11), the encrypted key (12 to 43) and
  // the tag (44 to 59). The length stays 60, so the error moves from malformed to not verified.
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    Bytes b = wrapped;
    b[i] ^= 1;
    EXPECT_EQ(with([&](EnvelopeRecipient& e) { e.wrapped_key = encode_base64(b); }).error().message,
              "Wrapped key did not verify");
  }
}

// The first record has an unknown kind and an extra member; the second is the array form, whose
// values follow the order kind, key_id, ephemeral_pub, wrapped_key.
TEST(FileKeyWrapTest, ReadsRecipientRecords) {
  auto list = codec::read<std::vector<EnvelopeRecipient>>(
      R"([{"kind":"robot","key_id":"k","ephemeral_pub":"e","wrapped_key":"w","extra":[1]},)"
      R"(["endpoint","k2","e2","w2"]])");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(recipient_kind((*list)[0].kind), RecipientKind::kUnrecognised);
  EXPECT_EQ((*list)[1].key_id, "k2");
  EXPECT_FALSE(codec::read<EnvelopeRecipient>(R"(["endpoint","k","e"])"));
  auto missing =
      codec::read<EnvelopeRecipient>(R"({"kind":"endpoint","key_id":"k","ephemeral_pub":"e"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("missing field `wrapped_key`", 0), 0u);
  EXPECT_FALSE(codec::read<EnvelopeRecipient>(
      R"({"kind":"endpoint","kind":"endpoint","key_id":"k","ephemeral_pub":"e","wrapped_key":"w"})"));
}

class ManifestKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_random(secret_);
    pub_ = x25519_public_key(secret_);
    fill_random(file_key_);
  }
  // True when |m| opens frames sealed under |key|.
  static bool opens_with(const ManifestFileKey& m, const Key32& key) {
    // Both calls pass the same 3, leaving the key as the only thing that can differ.
    auto frame = seal_frame(SealingCipher(key), as_bytes("frame"), 3);
    return open_frame(*m.cipher, *frame, 3).has_value();
  }
  Key32 secret_, pub_, file_key_;
};

TEST_F(ManifestKeyTest, MatchingEntryWinsAndNeverFallsBack) {
  auto sender = derive_transfer_key(encode_base64(pub_), as_bytes("t"));
  std::vector<EnvelopeRecipient> recipients = {
      wrap_for(pub_, file_key_, "t", "request"),  // names our key but is of kind request
      wrap_for(pub_, file_key_, "t"),
      wrap_for(pub_, sender->key, "t"),  // a second matching entry is never opened
  };
  // The view holds a pointer to the vector, so the edits to recipients[1] below reach the later
  // calls through the same meta.
  ManifestEncryptionView meta{sender->ephemeral_public, 64, &recipients};
  // Both file_key_ and sender->key can be recovered from this manifest, so the outcome shows which
  // source was used.
  auto opened = open_manifest_file_key(meta, secret_, "t", 100);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opens_with(*opened, file_key_));
  // A matching entry that does not verify fails; "ephemeral_pub" is not tried.
  recipients[1] = wrap_for(pub_, file_key_, "other-transfer");
  EXPECT_EQ(open_manifest_file_key(meta, secret_, "t", 100).error().message,
            "failed to open this endpoint's wrapped key: Wrapped key did not verify");
  recipients[1].wrapped_key = encode_base64(Bytes(59));
  EXPECT_EQ(open_manifest_file_key(meta, secret_, "t", 100).error().message,
            "failed to open this endpoint's wrapped key: Wrapped key is malformed");
}

TEST_F(ManifestKeyTest, FallsBackToTheEphemeralKeyWhenNoEntryMatches) {
  auto sender = derive_transfer_key(encode_base64(pub_), as_bytes("t"));
  // Only a request entry and entries naming our key in other spellings.
  EnvelopeRecipient url_safe = wrap_for(pub_, file_key_, "t");
  for (char& c : url_safe.key_id) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url_safe.key_id += "x";  // never equal, whatever the key's characters
  EnvelopeRecipient unpadded = wrap_for(pub_, file_key_, "t");
  // A 32-byte key encodes to 44 characters ending in one '='; dropping it still names the same key
  // but no longer equals the text compared.
  unpadded.key_id.pop_back();
  std::vector<EnvelopeRecipient> recipients = {wrap_for(pub_, file_key_, "t", "request"), url_safe,
                                               unpadded};
  ManifestEncryptionView meta{sender->ephemeral_public, 64, &recipients};
  auto opened = open_manifest_file_key(meta, secret_, "t", 100);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opens_with(*opened, sender->key));

  meta.ephemeral_pub.reset();
  EXPECT_EQ(open_manifest_file_key(meta, secret_, "t", 100).error().message,
            "manifest carries no wrapped key for this endpoint");
  std::vector<EnvelopeRecipient> none;
  meta.recipients = &none;
  EXPECT_EQ(open_manifest_file_key(meta, secret_, "t", 100).error().message,
            "manifest carries no wrapped key for this endpoint");
  // Four base64 characters carry 3 bytes, too few for a 32-byte key, so derivation fails.
  meta.ephemeral_pub = "AAAA";
  EXPECT_EQ(open_manifest_file_key(meta, secret_, "t", 100).error().message,
            "failed to derive receiver file key from manifest ephemeral key");
  // This view also lacks an ephemeral key, so the message shows that the secret is checked first.
  EXPECT_EQ(
      open_manifest_file_key(ManifestEncryptionView{}, std::nullopt, "t", 100).error().message,
      "encrypted transfer but this endpoint has no X25519 static secret");
}

TEST_F(ManifestKeyTest, FrameGeometry) {
  auto sender = derive_transfer_key(encode_base64(pub_), as_bytes("t"));
  struct Case {
    std::uint32_t frame_size, chunk_size, want_frame_size;
    std::uint64_t want_frames;
  };
  // Worked through: frame size 0 becomes 1, so (10 + 0) / 1 = 10; a zero chunk counts as 1, so (1
  // + 3) / 4 = 1; then (10 + 3) / 4 = 3 and (8 + 3) / 4 = 2. In the last case the sum would wrap
  // in 32 bits and give 0 instead of 1.
  const Case cases[] = {{0, 10, 1, 10},
                        {4, 0, 4, 1},
                        {4, 10, 4, 3},
                        {4, 8, 4, 2},
                        {4294967295u, 4294967295u, 4294967295u, 1}};
  for (const Case& c : cases) {
    ManifestEncryptionView meta{sender->ephemeral_public, c.frame_size, nullptr};
    auto m = open_manifest_file_key(meta, secret_, "t", c.chunk_size);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->frame_size, c.want_frame_size);
    EXPECT_EQ(m->frames_per_chunk, c.want_frames);
  }
}

}  // namespace
}  // namespace tarnbeck::crypto
