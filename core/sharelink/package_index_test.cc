/*
 * Pins the stored form of the package index byte for byte and its limits on both sides of each
 * boundary. The expected JSON is spelled out instead of parsed, because a parsed comparison would
 * miss a change of member order or spacing. Sealed results are opened again with the derived key
 * and compared with the serializer's text, so the sealing tests rest on the plain-text test. The
 * last test covers reading entries back and the inputs the reader must refuse.
 */
#include "core/sharelink/package_index.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::sharelink {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The values are picked for the writer's edges: quotes in the etag, a tab, a control byte and a
// two-byte UTF-8 character in the path, and the largest CRC-32.
PackageIndexV1 small_index(bool encrypted) {
  PackageIndexV1 index;
  index.package_id = "pkg-1";
  index.archive = {
      .etag = "\"e/1\"", .plaintext_size = 300, .stored_size = 328, .encrypted = encrypted};
  index.entries = {
      {.path = "docs", .directory = true},
      {.path = "docs/a\tb\x01\xc3\xa9.txt", .data_offset = 70, .size = 5, .crc32 = 4294967295u}};
  return index;
}

// An index whose JSON text is exactly |length| bytes (the package id fills it up).
PackageIndexV1 index_of_length(std::uint64_t length) {
  PackageIndexV1 index;
  // Measures the text with an empty id; each 'p' needs no escape and adds exactly one byte. The
  // length must be at least this base, or the subtraction wraps.
  const std::uint64_t base = serialize_package_index(index)->size();
  index.package_id.assign(length - base, 'p');
  return index;
}

crypto::Key32 share_key() {
  crypto::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

TEST(PackageIndexTest, PlainTextIsTheCompactDocument) {
  const auto stored = build_package_index(small_index(false), std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(text_of(*stored),
            "{\"schemaVersion\":1,\"packageId\":\"pkg-1\",\"archive\":{\"etag\":\"\\\"e/1\\\"\","
            "\"plaintextSize\":300,\"storedSize\":328,\"encrypted\":false},\"entries\":["
            "{\"type\":\"directory\",\"path\":\"docs\"},"
            "{\"type\":\"file\",\"path\":\"docs/a\\tb\\u0001\xc3\xa9.txt\",\"dataOffset\":70,"
            "\"size\":5,\"crc32\":4294967295}]}");
  EXPECT_EQ(text_of(*serialize_package_index(PackageIndexV1{})),
            "{\"schemaVersion\":1,\"packageId\":\"\",\"archive\":{\"etag\":\"\","
            "\"plaintextSize\":0,\"storedSize\":0,\"encrypted\":false},\"entries\":[]}");
}

TEST(PackageIndexTest, SealedFormOpensWithTheDerivedKeyOnly) {
  const PackageIndexV1 index = small_index(true);
  const auto stored = build_package_index(index, share_key());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const Bytes text = *serialize_package_index(index);
  EXPECT_NE(text_of(text).find(",\"encrypted\":true,\"encryptionChunkSize\":8388608}"),
            std::string::npos);
  // The text is far below one chunk, so there is one record: 12 leading bytes, checked next, and
  // the 16-byte GCM tag make the 28.
  ASSERT_EQ(stored->size(), text.size() + 28);
  // The record counter 1 sits big-endian in the first four bytes, followed by zeros.
  EXPECT_EQ(Bytes(stored->begin(), stored->begin() + 12),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Derived here directly, so that a change of the info text or an added salt in package_index_key
  // shows up.
  const crypto::Key32 derived =
      crypto::hkdf_sha256_32(std::nullopt, share_key(), kPackageIndexKeyInfo);
  EXPECT_EQ(*package_index_key(share_key()), derived);
  EXPECT_EQ(*crypto::open_sealed_data(derived, *stored), text);
  // The share-link key itself must not open the index.
  EXPECT_FALSE(crypto::open_sealed_data(share_key(), *stored).has_value());
  EXPECT_EQ(*build_package_index(index, share_key()), *stored);  // deterministic
}

TEST(PackageIndexTest, EntryCountLimit) {
  PackageIndexV1 index;
  // Each entry takes 32 bytes with its comma, about 3.2 MB in all, so the count is the limit that
  // decides here and not the size.
  index.entries.resize(kPackageIndexMaxEntries, {.path = "d", .directory = true});
  EXPECT_TRUE(serialize_package_index(index).has_value());
  index.entries.push_back({.path = "d", .directory = true});
  // Goes through build_package_index with a key to show that the serializer's error is passed on
  // unchanged.
  const auto too_many = build_package_index(index, share_key());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "Package index exceeds the maximum of 100000 entries");
}

TEST(PackageIndexTest, SizeLimitsAndChunking) {
  const std::string kTooLarge = "Package index stored representation exceeds 64 MiB";
  struct Case {
    std::uint64_t text_length;
    bool keyed;
    std::vector<std::uint64_t> records;  // empty: refused
  };
  // A full chunk seals to 8,388,608 + 28 = 8,388,636 bytes, and one byte more adds a record of 1 +
  // 28 = 29. For 67,108,640 bytes there are 8 records and 224 bytes of overhead, which gives
  // exactly 67,108,864; one more byte of text goes over the limit although the text alone would
  // fit.
  const Case cases[] = {
      {67'108'864, false, {67'108'864}},
      {67'108'865, false, {}},
      {8'388'608, true, {8'388'636}},
      {8'388'609, true, {8'388'636, 29}},
      {67'108'640,
       true,
       {8'388'636, 8'388'636, 8'388'636, 8'388'636, 8'388'636, 8'388'636, 8'388'636, 8'388'412}},
      {67'108'641, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text_length << (c.keyed ? " keyed" : " plain"));
    const PackageIndexV1 index = index_of_length(c.text_length);
    const auto stored =
        build_package_index(index, c.keyed ? std::optional(share_key()) : std::nullopt);
    if (c.records.empty()) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), kTooLarge);
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error();
    if (!c.keyed) {
      EXPECT_EQ(stored->size(), c.text_length);
      continue;
    }
    const crypto::Key32 key = *package_index_key(share_key());
    Bytes opened;
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      // Stops the test before a span could reach past the stored bytes.
      ASSERT_LE(at + c.records[k], stored->size());
      const std::span record(stored->data() + at, c.records[k]);
      // Byte 3 is the low byte of the counter, enough for the at most 8 records here.
      EXPECT_EQ(record[3], k + 1);
      const auto plain = crypto::open_sealed_data(key, record);
      ASSERT_TRUE(plain.has_value());
      opened.insert(opened.end(), plain->begin(), plain->end());
      at += c.records[k];
    }
    // No bytes may follow the last record.
    EXPECT_EQ(at, stored->size());
    EXPECT_EQ(opened, *serialize_package_index(index));
  }
}

TEST(PackageIndexTest, EntryRecordsReadBack) {
  // The largest 64-bit offset would lose digits if it passed through a floating-point number on
  // the way.
  const PackageIndexEntryV1 file{
      .path = "a/b", .data_offset = 18446744073709551615u, .size = 3, .crc32 = 7};
  std::string written;
  write_package_index_entry(file, written);
  EXPECT_EQ(*parse_package_index_entry(written), file);

  struct Case {
    const char* json;
    bool ok;
  };
  // The refused numbers each break a different rule: 4294967296 is one past 32 bits,
  // 18446744073709551616 one past 64 bits, and the others are negative, fractional or text. The
  // first case must stay first, as it is read again by index after the loop.
  const Case cases[] = {
      {R"({"crc32":7,"size":3,"path":"a/b","x":[1],"dataOffset":18446744073709551615,"type":"file"})",
       true},
      {R"({"type":"directory","path":"a/b","size":"ignored"})", true},
      {R"({"type":"link","path":"a/b"})", false},
      {R"({"path":"a/b"})", false},
      {R"({"type":"file","path":"a/b","dataOffset":1,"size":3})", false},
      {R"({"type":"file","path":"a/b","dataOffset":1,"size":3,"crc32":4294967296})", false},
      {R"({"type":"file","path":"a/b","dataOffset":18446744073709551616,"size":3,"crc32":1})",
       false},
      {R"({"type":"file","path":"a/b","dataOffset":-1,"size":3,"crc32":1})", false},
      {R"({"type":"file","path":"a/b","dataOffset":1.5,"size":3,"crc32":1})", false},
      {R"({"type":"file","path":"a/b","dataOffset":1,"size":"3","crc32":1})", false},
      {R"({"type":"file","path":"a/b","path":"c","dataOffset":1,"size":3,"crc32":1})", false},
      {R"({"type":"directory","path":1})", false},
      {R"([])", false},
      {R"({"type":"file")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Compares success alone, so the wording of the reader's errors is not pinned here.
    EXPECT_EQ(parse_package_index_entry(c.json).has_value(), c.ok);
  }
  // Shuffled members and an unknown one still give the same entry as the written form.
  EXPECT_EQ(parse_package_index_entry(cases[0].json).value(), file);
}

}  // namespace
}  // namespace tarnbeck::sharelink
