// Share-link staging and package records, and the multipart resume checks built on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cloud/records/records_test_support.h"
#include "core/cloud/records/share_link_package.h"
#include "core/cloud/records/share_link_staging.h"

namespace tarnbeck::cloud::testing {
namespace {

// Each constant points to one instantiation of outcome, and because they share the type Reader, a
// single table can mix record types. A row expects the record's printed form, plain "ok", or
// "error: " followed by the message.
const Reader kInfo = &outcome<ShareLinkUploadResumeInfo>;
const Reader kUploaded = &outcome<ShareLinkUploadedPart>;
const Reader kParts = &outcome<ShareLinkPresignedParts>;
const Reader kPart = &outcome<ShareLinkPresignedPart>;
const Reader kIdentity = &outcome<ShareLinkArchiveIdentity>;
const Reader kIndex = &outcome<ShareLinkPackageIndexUpload>;

// Holds the required keys without the outer braces, so that a row can append further keys before
// closing the object.
const std::string kInfoRequired =
    R"("status":"open","key":"k","r2Key":"r","uploadedBytes":0,"fileSize":10,"isFolder":false)";

// Objects and arrays treat gaps differently. In an object an optional key may be absent or null,
// and a missing list reads as empty, but a null list is refused. In an array the optionals still
// need their place, so [1,null] is too short for an uploaded part, while ["k","u"] passes because
// only the trailing parts list may be left off. Part numbers must be integers from 0 to
// 4294967295; 2.0 is refused although it is whole. Unknown keys are skipped.
TEST(StagingRecordsTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kInfo, "{" + kInfoRequired + "}",
       R"(ShareLinkUploadResumeInfo { status: "open", key: "k", r2_key: "r", upload_id: None, uploaded_bytes: 0, uploaded_parts: [], file_size: 10, is_folder: false, total_files: None, assembled_object: None })"},
      {kInfo, "{" + kInfoRequired + R"(,"assembledObject":null,"totalFiles":null,"uploadId":null})",
       "ok"},
      {kInfo, "{" + kInfoRequired + R"(,"uploadedParts":null})",
       "error: invalid type: null, expected a sequence"},
      {kInfo, R"({"key":"k"})", "error: missing field `status`"},
      {kInfo, R"({"status":"s","key":"k","r2Key":"r","fileSize":1,"isFolder":true})",
       "error: missing field `uploadedBytes`"},
      {kInfo, R"(["s","k","r",null,0,[],10,false,null])",
       R"(ShareLinkUploadResumeInfo { status: "s", key: "k", r2_key: "r", upload_id: None, uploaded_bytes: 0, uploaded_parts: [], file_size: 10, is_folder: false, total_files: None, assembled_object: None })"},
      {kInfo, R"(["s","k","r",null,0,[],10,false])",
       "error: invalid length 8, expected struct ShareLinkUploadResumeInfo with 10 elements"},
      {kInfo, "{" + kInfoRequired + R"(,"assembledObject":{"etag":"e"}})",
       "error: missing field `storedSize`"},
      {kUploaded, R"({"partNumber":4294967295})", "ok"},
      {kUploaded, R"({"partNumber":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kUploaded, R"({"partNumber":-1})", "error: invalid value: integer `-1`, expected u32"},
      {kUploaded, R"({"partNumber":2.0})",
       "error: invalid type: floating point `2.0`, expected u32"},
      {kUploaded, R"({"etag":"e"})", "error: missing field `partNumber`"},
      {kUploaded, R"([1,null])",
       "error: invalid length 2, expected struct ShareLinkUploadedPart with 3 elements"},
      {kParts, R"({"key":"k","uploadId":"u"})",
       R"(ShareLinkPresignedParts { key: "k", upload_id: "u", parts: [] })"},
      {kParts, R"({"uploadId":"u"})", "error: missing field `key`"},
      {kParts, R"(["k","u"])", "ok"},
      {kParts, R"(["k"])",
       "error: invalid length 1, expected struct ShareLinkPresignedParts with 3 elements"},
      {kParts, R"({"key":"k","uploadId":"u","parts":null})",
       "error: invalid type: null, expected a sequence"},
      {kPart, R"({"url":"u"})", "error: missing field `partNumber`"},
      {kPart, R"([1])",
       "error: invalid length 1, expected struct ShareLinkPresignedPart with 2 elements"},
      {kPart, R"({"partNumber":1,"url":"u","z":[{}]})", "ok"},
  });
}

// Nothing is converted: 5.0, "5" and -1 are all refused as a size. 18446744073709551615 still
// fits, but one more is read as a floating point number, so the message speaks of a wrong type and
// not of the range. A repeated key is refused even when both values are equal, and with several
// keys missing the first declared one is named.
TEST(PackageRecordsTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kIdentity, R"({"etag":"\"abc\"","storedSize":0,"x":1})",
       R"(ShareLinkArchiveIdentity { etag: "\"abc\"", stored_size: 0 })"},
      {kIdentity, R"(["e",18446744073709551615])", "ok"},
      {kIdentity, R"(["e"])",
       "error: invalid length 1, expected struct ShareLinkArchiveIdentity with 2 elements"},
      {kIdentity, "{}", "error: missing field `etag`"},
      {kIdentity, R"({"etag":"e"})", "error: missing field `storedSize`"},
      {kIdentity, R"({"etag":"e","storedSize":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kIdentity, R"({"etag":"e","storedSize":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {kIdentity, R"({"etag":"e","storedSize":5.0})",
       "error: invalid type: floating point `5.0`, expected u64"},
      {kIdentity, R"({"etag":"e","storedSize":"5"})",
       R"(error: invalid type: string "5", expected u64)"},
      {kIdentity, R"({"etag":null,"storedSize":5})",
       "error: invalid type: null, expected a string"},
      {kIdentity, R"({"etag":5,"storedSize":5})",
       "error: invalid type: integer `5`, expected a string"},
      {kIdentity, R"({"etag":"a","etag":"a","storedSize":5})", "error: duplicate field `etag`"},
      {kIndex, "{}", "error: missing field `key`"},
      {kIndex, R"({"key":"k"})", "error: missing field `url`"},
      {kIndex, R"(["k"])",
       "error: invalid length 1, expected struct ShareLinkPackageIndexUpload with 2 elements"},
  });
}

// The etag mixes quotes, a backslash and a control character, the three kinds of character that
// JSON must escape. Reading the text back has to give the same bytes, quotes included, since etags
// are compared exactly.
TEST(PackageRecordsTest, IdentityWrittenCompactWithEscapedEtag) {
  ShareLinkArchiveIdentity id{"\"a\\b\"\x01", 42};
  const std::string text = codec::write(id);
  EXPECT_EQ(text, R"({"etag":"\"a\\b\"\u0001","storedSize":42})");
  auto back = codec::read<ShareLinkArchiveIdentity>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

// The near misses are an empty key, another letter case, a leading path, a trailing space and a
// key one character short. They rule out matching by prefix, by suffix or without regard to case.
TEST(PackageRecordsTest, IndexKeyMustMatchExactly) {
  EXPECT_TRUE(check_package_index_key({"_package-index.v1", "u"}));
  for (const char* key : {"", "_PACKAGE-INDEX.V1", "staging/x/_package-index.v1",
                          "_package-index.v1 ", "_package-index.v"}) {
    auto r = check_package_index_key({key, "u"});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "Cloud package index key mismatch");
  }
}

// The count is the total divided by the part size, rounded up, so 11 bytes in parts of 5 make 3
// parts and no bytes make none.
TEST(MultipartTest, PartCountAndLengths) {
  EXPECT_EQ(*multipart_part_count(0, 5), 0u);
  EXPECT_EQ(*multipart_part_count(10, 5), 2u);
  EXPECT_EQ(*multipart_part_count(11, 5), 3u);
  // Rounding up by first adding the part size minus one would wrap around in 64 bits here and give
  // 0 parts instead of 1.
  EXPECT_EQ(*multipart_part_count(UINT64_MAX, UINT64_MAX), 1u);
  EXPECT_EQ(*multipart_part_count(4294967295ull, 1), 4294967295u);
  auto zero = multipart_part_count(10, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "Invalid multipart part size: must be greater than zero");
  // One part above the 32-bit range must fail, because a plain narrowing cast would turn
  // 4294967296 into 0 parts.
  auto over = multipart_part_count(4294967296ull, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Multipart upload of 4294967296 bytes in parts of 1 bytes needs 4294967296 parts, "
            "more than 4294967295");
  EXPECT_FALSE(multipart_part_count(UINT64_MAX, 2));
  // Part numbers start at 1. Parts 1 and 2 take 5 bytes each and part 3 the remaining 11 - 10 = 1;
  // a number outside 1 to 3 has length 0.
  EXPECT_EQ(multipart_part_length(1, 11, 5), 5u);
  EXPECT_EQ(multipart_part_length(3, 11, 5), 1u);
  EXPECT_EQ(multipart_part_length(4, 11, 5), 0u);
  EXPECT_EQ(multipart_part_length(0, 11, 5), 0u);
  // This total has only 3 parts. The start of such a high part does not fit in 64 bits; a wrapped
  // product would seem to lie inside the total and yield a length of 4294967293.
  EXPECT_EQ(multipart_part_length(4294967295u, UINT64_MAX, UINT64_MAX / 2), 0u);
}

// Fills in part numbers only, without the optional details, and leaves file_size untouched: the
// plan takes the total from its own argument.
ShareLinkUploadResumeInfo open_info(std::vector<std::uint32_t> parts) {
  ShareLinkUploadResumeInfo info;
  info.status = "open";
  info.key = "k";
  info.upload_id = "u";
  for (std::uint32_t p : parts) info.uploaded_parts.push_back({p, std::nullopt, std::nullopt});
  return info;
}

// Walks through the outcomes in the order the checks take effect: "ready" first, then the key, and
// the upload id only for an upload that is still open.
TEST(MultipartTest, PlansTheResume) {
  // 45 bytes in parts of 10 give 5 parts, the last one half full. Of the reported {3, 3, 0, 7, 1},
  // the repeated 3 counts once and 0 and 7 lie outside 1 to 5, which leaves 1 and 3, two full
  // parts or 20 bytes.
  const std::uint64_t s = 10;
  // N = 5 with T = 4.5 * S.
  auto st = plan_staging_resume(open_info({3, 3, 0, 7, 1}), "k", 45, s);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->kind, StagingResumeKind::kOpen);
  EXPECT_EQ(st->part_count, 5u);
  EXPECT_EQ(st->committed, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(st->missing, (std::vector<std::uint32_t>{2, 4, 5}));
  EXPECT_EQ(st->uploaded_bytes, 20u);
  EXPECT_EQ(st->upload_id, "u");

  // The last part adds only what is left of the total.
  auto last = plan_staging_resume(open_info({5}), "k", 45, s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->uploaded_bytes, 5u);

  // "Ready" is taken as complete whatever the key; a case variant of it is open.
  auto ready = open_info({});
  ready.status = "ready";
  ready.key = "other";
  ready.upload_id.reset();
  auto r = plan_staging_resume(ready, "k", 45, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, StagingResumeKind::kReady);
  EXPECT_EQ(r->uploaded_bytes, 45u);
  EXPECT_TRUE(r->committed.empty() && r->missing.empty());
  // With the status no longer matching, the wrong key and the missing upload id both count against
  // this answer; the key error comes out, so the key is checked first.
  ready.status = "Ready";
  auto mismatch = plan_staging_resume(ready, "k", 45, s);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "Cloud resume key mismatch (expected k, got other)");

  // An assembled object needs no upload id, and it overrides the part list: only part 2 is
  // reported, yet all five count as committed and the byte count is the full 45.
  auto assembled = open_info({2});
  assembled.upload_id.reset();
  assembled.assembled_object = ShareLinkArchiveIdentity{"e", 45};
  auto a = plan_staging_resume(assembled, "k", 45, s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, StagingResumeKind::kAssembled);
  EXPECT_EQ(a->committed, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(a->missing.empty());
  EXPECT_EQ(a->uploaded_bytes, 45u);
  EXPECT_EQ(a->assembled, assembled.assembled_object);

  auto no_id = open_info({});
  no_id.upload_id.reset();
  auto n = plan_staging_resume(no_id, "k", 45, s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "Cloud multipart upload is missing uploadId");

  // A part size of zero and a count above 32 bits are refused here too, by the same limits as
  // multipart_part_count.
  EXPECT_FALSE(plan_staging_resume(open_info({}), "k", 45, 0));
  EXPECT_FALSE(plan_staging_resume(open_info({}), "k", 4294967296ull, 1));
}

// The part numbers are doubled so that value and position differ: the first batch ends with 2000,
// its 1000th entry, which shows that batches are cut by count and not by part number. No missing
// parts give no batches, not one empty batch.
TEST(MultipartTest, BatchesOfAThousand) {
  std::vector<std::uint32_t> missing;
  for (std::uint32_t p = 1; p <= 2500; ++p) missing.push_back(p * 2);
  auto batches = presign_part_batches(missing);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 1000u);
  EXPECT_EQ(batches[1].size(), 1000u);
  EXPECT_EQ(batches[2].size(), 500u);
  EXPECT_EQ(batches[0].front(), 2u);
  EXPECT_EQ(batches[0].back(), 2000u);
  EXPECT_EQ(batches[2].back(), 5000u);
  EXPECT_TRUE(presign_part_batches({}).empty());
}

// With equal counts, no repeats and no foreign numbers, the answer must cover the missing parts
// exactly, so no separate search for gaps is needed. In {1, 2, 2} the count is right and only the
// repeat reveals that part 3 is absent.
TEST(MultipartTest, PresignedPartsMustCoverExactlyTheMissingParts) {
  using Parts = std::vector<ShareLinkPresignedPart>;
  const std::vector<std::uint32_t> missing{1, 2, 3};
  struct CheckCase {
    Parts parts;
    std::string error;  // empty: success
  };
  const CheckCase cases[] = {
      {{{3, "c"}, {1, "a"}, {2, "b"}}, ""},
      {{{1, "a"}, {2, "b"}}, "Cloud returned 2 presigned parts for 3 missing parts"},
      {{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}},
       "Cloud returned 4 presigned parts for 3 missing parts"},
      {{{1, "a"}, {2, "b"}, {2, "b"}}, "Cloud returned presigned part 2 twice"},
      {{{1, "a"}, {2, "b"}, {7, "x"}},
       "Cloud returned presigned part 7, which is not a missing part"},
      {{{0, "a"}, {1, "b"}, {2, "c"}},
       "Cloud returned presigned part 0, which is not a missing part"},
  };
  for (const auto& c : cases) {
    auto r = check_presigned_parts(missing, c.parts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The first case answers in the order 3, 1, 2 and still comes back as 1, 2, 3, each URL
      // staying with its number.
      EXPECT_EQ(*r, (Parts{{1, "a"}, {2, "b"}, {3, "c"}}));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Nothing missing and nothing presigned is a success, not an error.
  EXPECT_TRUE(check_presigned_parts({}, {}));
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
