#include "core/transfer/common/bundle_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::transfer {
namespace {

// The message of a failed read, for matching.
template <class T>
std::string error_of(const Result<T>& r) {
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().message;
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(BundleManifestTest, OptionalFieldsAbsentOrNullReadAsNone) {
  auto m = deserialize_bundle_manifest(
      R"({"format":"bundle","chunk_size":4,"total_chunks":2,"total_size":8,"files":[]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->checksum);
  EXPECT_FALSE(m->encryption);
  EXPECT_TRUE(m->files.empty());
  auto n = deserialize_bundle_manifest(
      R"({"format":"x","chunk_size":4,"total_chunks":2,"total_size":8,"checksum":null,"encryption":null,"files":[["a",1]],"extra":{"k":[1]}})");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE(n->checksum);
  EXPECT_EQ(n->format, "x");
  EXPECT_EQ(n->files, (std::vector<BundleEntry>{{"a", 1}}));
}

TEST(BundleManifestTest, Refusals) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"format":"bundle","chunk_size":4,"total_chunks":2,"total_size":8})",
       "missing field `files`"},
      {R"({"total_chunks":2,"total_size":8,"files":[]})", "missing field `format`"},
      {R"({"format":"b","chunk_size":4294967296,"total_chunks":1,"total_size":8,"files":[]})",
       "invalid value"},
      {R"({"format":"b","chunk_size":-1,"total_chunks":1,"total_size":8,"files":[]})",
       "invalid value"},
      {R"({"format":"b","chunk_size":1,"total_chunks":1,"total_size":8,"files":[{"path":"a"}]})",
       "missing field `size`"},
      {R"(["b",1,1,8,null,null])",
       "invalid length 6, expected struct BundleManifest with 7 elements"},
      {R"("bundle")", "struct BundleManifest"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(has(error_of(deserialize_bundle_manifest(c.json)), c.expected)) << c.json;
  }
  auto big = deserialize_bundle_manifest(
      R"({"format":"b","chunk_size":1,"total_chunks":1,"total_size":4294967296,"files":[]})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->total_size, 4294967296u);
}

TEST(BundleManifestTest, EntryReadingForms) {
  auto e = codec::read<BundleEntry>(R"({"size":7,"other":[1,{"x":2}],"path":"F/a.txt"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (BundleEntry{"F/a.txt", 7}));
  auto arr = codec::read<BundleEntry>(R"(["F/a.txt",7])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *e);
  EXPECT_TRUE(has(error_of(codec::read<BundleEntry>(R"(["F/a.txt"])")),
                  "invalid length 1, expected struct BundleEntry with 2 elements"));
  EXPECT_TRUE(has(error_of(codec::read<BundleEntry>(R"({"path":"a","path":"b","size":1})")),
                  "duplicate field `path`"));
  EXPECT_TRUE(has(error_of(codec::read<BundleEntry>(R"({"path":"a"})")), "missing field `size`"));
}

TEST(BundleManifestTest, EntryListsAreWrittenCompactly) {
  std::vector<BundleEntry> entries = {{"F/a \"q\".txt", 3}, {"F\\b", 0}};
  const std::string text = write_bundle_entries(entries);
  EXPECT_EQ(text, R"([{"path":"F/a \"q\".txt","size":3},{"path":"F\\b","size":0}])");
  EXPECT_EQ(write_bundle_entries({}), "[]");
  auto back = read_bundle_entries(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
}

TEST(EncryptionMetaTest, ReadingRules) {
  auto only_frame = deserialize_encryption_meta(R"({"frame_size":65536})");
  ASSERT_TRUE(only_frame);
  EXPECT_FALSE(only_frame->ephemeral_pub);
  EXPECT_FALSE(only_frame->recipients);
  EXPECT_EQ(only_frame->frame_size, 65536u);
  auto nulls = deserialize_encryption_meta(
      R"({"ephemeral_pub":null,"recipients":null,"frame_size":0,"junk":[1,2]})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->ephemeral_pub);
  EXPECT_FALSE(nulls->recipients);
  auto two = deserialize_encryption_meta(R"(["AAAA",65536])");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->ephemeral_pub, "AAAA");
  EXPECT_FALSE(two->recipients);
  EXPECT_TRUE(has(error_of(deserialize_encryption_meta(R"(["AAAA"])")),
                  "invalid length 1, expected struct EncryptionMeta with 3 elements"));
  EXPECT_TRUE(has(error_of(deserialize_encryption_meta(R"({"frame_size":1,"frame_size":2})")),
                  "duplicate field `frame_size`"));
  EXPECT_TRUE(has(error_of(deserialize_encryption_meta(R"({"ephemeral_pub":"AAAA"})")),
                  "missing field `frame_size`"));
  auto none = deserialize_option_encryption_meta("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(EncryptionMetaTest, WritesOnlyWhatIsPresent) {
  EncryptionMeta meta{std::string("AAAA"), 65536, std::nullopt};
  EXPECT_EQ(codec::write(meta), R"({"ephemeral_pub":"AAAA","frame_size":65536})");
}

TEST(BundleManifestTest, RoundTripWithEncryption) {
  BundleManifest m{"bundle",
                   4,
                   2,
                   8,
                   std::string(64, 'a'),
                   EncryptionMeta{std::string("AAAA"), 16, std::nullopt},
                   {{"F/a", 3}, {"F/b", 5}}};
  auto back = deserialize_bundle_manifest(codec::write(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace tarnbeck::transfer
