#include "core/sync/direct/sync_payload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"
#include "core/sync/files/file_signature.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

void write_file_sync_payload(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

TEST(DeltaWorthwhileTest, BelowSeventyPercentAndAtMostSixtyFourMiB) {
  EXPECT_FALSE(delta_worthwhile(0, 0));  // 0.7 × 0 = 0: nothing is smaller
  EXPECT_FALSE(delta_worthwhile(70, 100));
  EXPECT_TRUE(delta_worthwhile(69, 100));
  EXPECT_TRUE(delta_worthwhile(6, 10));  // floor(0.7 × 10) = 7: 6 passes, 7 not
  EXPECT_FALSE(delta_worthwhile(7, 10));
  EXPECT_TRUE(delta_worthwhile(kMaxSyncDeltaBytes, 1ull << 30));
  EXPECT_FALSE(delta_worthwhile(kMaxSyncDeltaBytes + 1, 1ull << 30));
}

TEST(ComputeSyncDeltaTest, RefusesBadSignaturesWithTheirTexts) {
  testkit::TempDir tmp;
  write_file_sync_payload(tmp / "f", "content");
  const std::string header_md4("\x72\x73\x01\x36\x00\x00\x20\x00\x00\x00\x00\x08", 12);
  struct Case {
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"not*base64", "Failed to decode base64 signature"},
      {"ab-_", "Failed to decode base64 signature"},
      {base64_encode(std::string(11, 'x')), "Failed to deserialize signature"},
      {base64_encode(std::string("\x72\x73\x02\x36", 4) + header_md4.substr(4)),
       "Failed to deserialize signature"},
      {base64_encode(header_md4 + std::string(13, 'x')), "Failed to deserialize signature"},
  };
  for (const Case& c : cases) {
    Result<Bytes> delta = compute_sync_delta(tmp / "f", c.signature);
    ASSERT_FALSE(delta) << c.signature;
    EXPECT_EQ(delta.error().message, c.error) << c.signature;
  }
  // A well-formed header without blocks is a signature of an empty file.
  EXPECT_TRUE(compute_sync_delta(tmp / "f", base64_encode(header_md4)));
}

TEST(PrepareSyncPayloadTest, ADeltaOfASmallChangeIsUsedAndCarriedInADeltaRequest) {
  testkit::TempDir tmp;
  std::string content = random_bytes(1 << 20, 7);
  write_file_sync_payload(tmp / "old", content);
  Result<std::string> signature = delta_signature_of_file(tmp / "old", kSyncSignatureBlock);
  ASSERT_TRUE(signature);
  content.replace(4096, 100, std::string(100, 'Q'));
  write_file_sync_payload(tmp / "new", content);

  Result<SyncPreparedPayload> payload = prepare_sync_payload(tmp / "new", "d/new", *signature);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->kind, PayloadKind::kDelta);
  EXPECT_EQ(payload->file_length, content.size());
  EXPECT_LT(payload->raw_delta_size, content.size() / 10);
  TransferPlacement placement{
      "t-0", "d/new", "share-b", "d", "new", 123, {"p1", "run", "d/new", "p1:reverse"}};
  Result<protocols::TransferRequest> request = build_sync_transfer_request(*payload, placement);
  ASSERT_TRUE(request);
  const auto& delta = std::get<protocols::TransferDelta>(*request);
  EXPECT_EQ(delta.old_file_size, 0u);
  EXPECT_EQ(delta.delta_size, payload->raw_delta_size);
  EXPECT_EQ(delta.new_file_size, content.size());
  EXPECT_EQ(delta.dest_path, "d");
  EXPECT_EQ(delta.mtime, 123);
  EXPECT_EQ(delta.sync_context->receiver_leg_id, "p1:reverse");
  // The bytes went into the request: a second build refuses.
  Result<protocols::TransferRequest> again = build_sync_transfer_request(*payload, placement);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "payload buffer unavailable");
}

TEST(PrepareSyncPayloadTest, WholeContentWithoutUsefulDelta) {
  testkit::TempDir tmp;
  write_file_sync_payload(tmp / "empty", "");
  write_file_sync_payload(tmp / "other", random_bytes(100'000, 1));
  Result<std::string> unrelated = delta_signature_of_file(tmp / "other", kSyncSignatureBlock);
  ASSERT_TRUE(unrelated);
  write_file_sync_payload(tmp / "fresh", random_bytes(100'000, 2));
  for (const auto& [file, signature] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"empty", unrelated.value()},
           {"fresh", unrelated.value()},
           {"fresh", std::string("garbage")},
           {"fresh", std::nullopt}}) {
    Result<SyncPreparedPayload> payload = prepare_sync_payload(tmp / file, file, signature);
    ASSERT_TRUE(payload) << file;
    EXPECT_EQ(payload->kind, PayloadKind::kWhole) << file;
    TransferPlacement placement{"t", file, "s", "", file, std::nullopt, {}};
    Result<protocols::TransferRequest> request = build_sync_transfer_request(*payload, placement);
    ASSERT_TRUE(request);
    const auto& whole = std::get<protocols::TransferInitiateWithData>(*request);
    EXPECT_EQ(whole.file_size, fs::file_size(tmp / file));
    EXPECT_EQ(whole.checksum.size(), 64u);
  }
  Result<SyncPreparedPayload> missing = prepare_sync_payload(tmp / "nope", "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("read failed: ")) << missing.error().message;
}

// A file read for a send whose identity was checked beforehand comes whole, whatever its size
// against the read buffer's.
TEST(PrepareSyncPayloadTest, AFilePinnedToItsIdentityIsReadWholeAtEverySize) {
  testkit::TempDir tmp;
  for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 300'000u}) {
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    write_file_sync_payload(tmp / "f", content);
    Result<platform::FileReader> probe = platform::FileReader::open(tmp / "f");
    ASSERT_TRUE(probe);
    Result<platform::FileIdentity> identity = probe->identity();
    ASSERT_TRUE(identity);
    Result<SyncPreparedPayload> payload =
        prepare_sync_payload(tmp / "f", "f", std::nullopt, *identity, /*sealed=*/true);
    ASSERT_TRUE(payload) << size;
    EXPECT_EQ(payload->file_length, size);
    EXPECT_EQ(std::string(payload->bytes.begin(), payload->bytes.end()), content) << size;
  }
}

// Toward a receiver with a key, a whole file goes sealed (its own key for this transfer id) and
// uncompressed; a key that is no key sends nothing.
TEST(PrepareSyncPayloadTest, AWholeFileIsSealedTowardAKeyedReceiver) {
  testkit::TempDir tmp;
  const std::string content(200'000, 'a');  // compresses well: the unsealed form is zstd
  write_file(tmp / "f", content);
  crypto::Key32 secret{};
  secret.fill(0x42);
  const std::string receiver = crypto::encode_base64(crypto::x25519_public_key(secret));

  Result<SyncPreparedPayload> plain = prepare_sync_payload(tmp / "f", "f", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->compression, std::optional<std::string>("zstd"));

  Result<SyncPreparedPayload> payload =
      prepare_sync_payload(tmp / "f", "f", std::nullopt, std::nullopt, /*sealed=*/true);
  ASSERT_TRUE(payload);
  TransferPlacement placement{"t-sealed", "f", "s", "", "f", std::nullopt, {}};
  Result<protocols::TransferRequest> request =
      build_sync_transfer_request(*payload, placement, receiver);
  ASSERT_TRUE(request) << request.error().message;
  const auto& whole = std::get<protocols::TransferInitiateWithData>(*request);
  ASSERT_TRUE(whole.sender_public_key);
  EXPECT_FALSE(whole.compressed);
  std::optional<crypto::Key32> key =
      crypto::derive_transfer_key(secret, *whole.sender_public_key, as_bytes("t-sealed"));
  ASSERT_TRUE(key);
  Result<Bytes> opened = crypto::open_sealed_data(*key, whole.data);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(std::string(opened->begin(), opened->end()), content);

  Result<SyncPreparedPayload> again =
      prepare_sync_payload(tmp / "f", "f", std::nullopt, std::nullopt, /*sealed=*/true);
  ASSERT_TRUE(again);
  Result<protocols::TransferRequest> refused =
      build_sync_transfer_request(*again, placement, std::string("not a key"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Receiver encryption key is invalid"))
      << refused.error().message;
}

}  // namespace
}  // namespace tarnbeck::sync
