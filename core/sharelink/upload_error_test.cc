/*
 * Pins, mostly through tables of inputs and expected results, how failure texts are classified,
 * how the part settings are parsed and capped, and how the legacy chunk helpers and the content
 * key decoder treat odd input. The message wording matters here as much as the flags, because the
 * classifier reads nothing but the text: rewording an error elsewhere can turn a permanent failure
 * into a retried one. The tests touch no files and no network, and share no state.
 */
#include "core/sharelink/upload_error.h"

#include <gtest/gtest.h>

#include "core/sharelink/legacy_chunks.h"
#include "core/sharelink/upload_flow.h"

namespace tarnbeck::sharelink {
namespace {

TEST(UploadErrorTest, PermanentPhrasesDecideRetry) {
  // The two Manifest rows differ by one leading space: the prefix list no longer matches, and no
  // phrase occurs in the text, so the second stays retryable. The "Source file changed since
  // folder scan" row is caught by the short prefix "source file changed", and the ÜBER row by a
  // phrase in mid-text.
  const std::pair<const char*, bool> cases[] = {
      {"Quota Exceeded for org", true},
      {"upload refused: QUOTA LIMIT reached", true},
      {"Manifest file mtime missing for a.txt; restart the upload", true},
      {" Manifest file mtime missing for a.txt; restart the upload", false},
      {"Invalid encryption key: expected 32 bytes", true},
      {"Cloud resume key mismatch (expected a, got b)", true},
      {"Source file changed since folder scan: missing normalized path x", true},
      {"Failed to upload part 3: Part 3 HTTP 403", false},
      {"Upload channel closed (upload failed?)", false},
      {"ZIP size changed: wrote 5 bytes but layout expected 6", true},
      {"Path not found", true},
      {"Path traversal not allowed", false},
      {"endpoint token no longer recognised", true},
      {"Failed to upload chunk 3: HTTP 503 Service Unavailable", false},
      {"Failed to upload chunk 3: HTTP 403 Forbidden", false},
      {"Failed to open file: No such file or directory", false},
      {"", false},
      {"MANİFEST changed", false},  // the dotted capital I lower-cases to "i̇", not "i"
      {"ÜBER quota exceeded", true},
  };
  for (const auto& [text, permanent] : cases) {
    EXPECT_EQ(is_permanent_share_link_error(text), permanent) << text;
    const UploadError e = share_link_error(text);
    EXPECT_EQ(e.message, text);
    EXPECT_EQ(e.retryable, !permanent) << text;
  }
}

// Both texts are caught by the phrase "encryption key", so rewording either without it would make
// the refusal retryable.
TEST(UploadErrorTest, RefusalsOfThisBuildAreNeverRetried) {
  EXPECT_TRUE(is_permanent_share_link_error(kLegacyKeyedText));
  EXPECT_TRUE(is_permanent_share_link_error("Invalid encryption key: not valid hex"));
}

TEST(UploadErrorTest, PartConcurrencySetting) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 16},
      {"8", 8},
      {"+8", 8},
      {" 8", 16},
      {"8 ", 16},
      {"0", 16},
      {"-1", 16},
      {"", 16},
      {"+", 16},
      {"18446744073709551616", 16},
      {"18446744073709551615", 18446744073709551615ull},
      {"1000", 1000},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An unset case leaves the map empty, which keeps a missing variable apart from one set to an
    // empty string, though both end at the default.
    if (value) vars["TARNBECK_SHARE_PART_CONCURRENCY"] = *value;
    EXPECT_EQ(share_part_concurrency(config::env_from_map(vars)), want) << value.value_or("unset");
  }
}

TEST(UploadErrorTest, PartsInFlightStayWithin256MiB) {
  struct Case {
    std::uint64_t concurrency, part_size, want;
  };
  // With 8 MiB parts the limit allows 268435456 / 8388608 = 32, so 64 is cut to 32 while 16
  // stands. One byte past 256 MiB the division would give 0, yet one part is still allowed. A zero
  // concurrency or part size is counted as 1.
  const Case cases[] = {
      {16, 8388608, 16},  {64, 8388608, 32}, {16, 104857600, 2}, {16, 268435456, 1},
      {16, 268435457, 1}, {0, 8388608, 1},   {16, 0, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cap_parts_in_flight(c.concurrency, c.part_size), c.want)
        << c.concurrency << "," << c.part_size;
  }
  EXPECT_EQ(invalid_part_size_error(0), "Invalid multipart part size: must be greater than zero");
  EXPECT_EQ(invalid_part_size_error(1), std::nullopt);
  // Runs the refusal through the classifier: its text must keep starting with the "invalid
  // multipart part size:" prefix to stay permanent.
  EXPECT_FALSE(share_link_error(*invalid_part_size_error(0)).retryable);
}

TEST(LegacyChunkTest, ChunkNumbersOfKeys) {
  // A malformed or overflowing key gives 0, the same answer as the real chunk "_chunks/0", so a
  // caller cannot tell the two apart by the number.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"_chunks/0", 0},
      {"_chunks/17", 17},
      {"_chunks/+3", 3},
      {"_chunks/", 0},
      {"_chunks/-1", 0},
      {"_chunks/1a", 0},
      {"chunks/5", 0},
      {"_chunks/+", 0},
      {"_chunks/18446744073709551615", 18446744073709551615ull},
      {"_chunks/18446744073709551616", 0},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(chunk_index_of_key(key), want) << key;
}

TEST(LegacyChunkTest, StatusTextsAndWhichStopTheRetries) {
  struct Case {
    std::uint16_t status;
    const char* text;
    bool final;
  };
  // Of these rows only 403 and 404 stop the retries; 408 and 429 are client errors too but may
  // pass with time. A status without a known name still gets a readable text.
  const Case cases[] = {
      {403, "HTTP 403 Forbidden", true},
      {404, "HTTP 404 Not Found", true},
      {408, "HTTP 408 Request Timeout", false},
      {429, "HTTP 429 Too Many Requests", false},
      {503, "HTTP 503 Service Unavailable", false},
      {302, "HTTP 302 Found", false},
      {299, "HTTP 299 <unknown status code>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_status_text(c.status), c.text);
    EXPECT_EQ(is_final_chunk_status(c.status), c.final) << c.status;
  }
}

TEST(UploadFlowTest, ContentKeyDecoding) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  // 62 digits are valid hex but make 31 bytes, hence the length error; 63 digits cannot pair up,
  // and "zz" fails as hex although the length of 64 is right.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(64, 'A'), std::nullopt},
      {std::string(63, 'a'), "Invalid encryption key: not valid hex"},
      {std::string(62, 'a'), "Invalid encryption key: expected 32 bytes"},
      {std::string(62, 'a') + "zz", "Invalid encryption key: not valid hex"},
  };
  for (const Case& c : cases) {
    auto got = decode_share_link_key(c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.error);
      EXPECT_FALSE(got.error().retryable);
    } else {
      ASSERT_TRUE(got);
      // Two layers: the outer value says the decoding succeeded, the inner one whether the task
      // carried a key at all. A task without a key is a success that holds nothing.
      EXPECT_EQ(got->has_value(), c.text.has_value());
      if (*got) {
        EXPECT_EQ((*got)->size(), 32u);
      }
    }
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
