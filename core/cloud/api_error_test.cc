#include "core/cloud/api_error.h"

#include <gtest/gtest.h>

#include "core/cloud/api_response.h"
#include "core/cloud/path_ids.h"

namespace tarnbeck::cloud {
namespace {

TEST(ApiErrorTest, DisplayTexts) {
  EXPECT_EQ(describe_api_error(ApiError::decoding("missing field `success`")),
            "Network error: missing field `success`");
  EXPECT_EQ(describe_api_error(ApiError::api("boom")), "API error: boom");
  EXPECT_EQ(describe_api_error(ApiError::not_authenticated()), "Not authenticated");
  EXPECT_EQ(describe_api_error(ApiError::unauthorized("TOKEN_EXPIRED")), "Unauthorized (401)");
  EXPECT_EQ(describe_api_error(ApiError::forbidden("no access", "X")),
            "Forbidden (403): no access");
  EXPECT_EQ(describe_api_error(ApiError::not_found()), "Not found (404)");
  EXPECT_EQ(describe_api_error(ApiError::incompatible_api_version("2.0.0")),
            "Cloud API version 2.0.0 is newer than this client supports (max MAJOR=1). Agent "
            "needs update.");
}

TEST(ApiErrorTest, ClassifyApiErrorForStagingCalls) {
  struct Case {
    ApiError error;
    std::string message;
    bool retryable;
  };
  const std::string label = "Failed to presign package index";
  std::vector<Case> cases = {
      {ApiError::incompatible_api_version("2.0"),
       label + " [INCOMPATIBLE_API]: server 2.0, supported 1", false},
      {ApiError::decoding("x"), label + ": network error", true},
      {ApiError::api("bad thing"), label + ": bad thing", true},
      {ApiError::not_authenticated(), label + " HTTP 401: not authenticated", false},
      {ApiError::unauthorized("EXPIRED"), label + " HTTP 401 [EXPIRED]: unauthorized", false},
      {ApiError::forbidden("nope", std::nullopt), label + " HTTP 403: nope", false},
      {ApiError::not_found(), label + " HTTP 404: not found", false},
  };
  for (auto& c : cases) {
    auto out = classify_api_error(label, c.error);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.retryable, c.retryable) << c.message;
  }
}

TEST(ApiErrorTest, CloudHttpErrorRetryableUnlessClientError) {
  auto not_found = cloud_http_error("Load", EnvelopeFailure{"", "GONE", 404});
  EXPECT_EQ(not_found.message, "Load HTTP 404 [GONE]");
  EXPECT_FALSE(not_found.retryable);
  auto no_data = cloud_http_error("Load", EnvelopeFailure{"Response success but no data", {}, 200});
  EXPECT_EQ(no_data.message, "Load HTTP 200: Response success but no data");
  EXPECT_TRUE(no_data.retryable);
  for (std::uint16_t status : {408, 429, 500, 503, 302}) {
    EXPECT_TRUE(cloud_http_error("x", EnvelopeFailure{"m", {}, status}).retryable) << status;
  }
  for (std::uint16_t status : {400, 409, 410, 422, 499}) {
    EXPECT_FALSE(cloud_http_error("x", EnvelopeFailure{"m", {}, status}).retryable) << status;
  }
}

TEST(ApiErrorTest, TakeApiDataWithStatus) {
  codec::ApiResponse<int> refused{false, 7, std::nullopt, "CODE"};
  auto with_status = take_api_data_with_status(refused, 409);
  ASSERT_FALSE(with_status);
  EXPECT_EQ(with_status.error().message, "Unknown error");
  EXPECT_EQ(with_status.error().code, "CODE");
  EXPECT_EQ(with_status.error().status, 409);
  codec::ApiResponse<int> ok{true, 5, std::nullopt, std::nullopt};
  EXPECT_EQ(take_api_data_with_status(ok, 200).value(), 5);
}

TEST(ApiResponseStepsTest, ParsesMajorVersion) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> major;
  };
  for (auto c : std::vector<Case>{{"1.9.0", 1},
                                  {"2", 2},
                                  {"2.0.0-beta", 2},
                                  {" 3 ", 3},
                                  {"+2.1", 2},
                                  {"beta", std::nullopt},
                                  {"", std::nullopt},
                                  {"+", std::nullopt},
                                  {"-2", std::nullopt},
                                  {"4294967295", 4294967295u},
                                  {"4294967296", std::nullopt}}) {
    EXPECT_EQ(parse_api_major_version(c.text), c.major) << c.text;
  }
}

TEST(ApiResponseStepsTest, VersionHeaderWithOddBytesIsIgnored) {
  EXPECT_FALSE(check_api_version({{"x-tarnbeck-api-version", "2.0\xC3\xA9"}}));
  EXPECT_FALSE(check_api_version({{"X-Tarnbeck-Api-Version", "beta"}}));
  EXPECT_FALSE(check_api_version({{"X-Tarnbeck-API-Version", "1.7.3"}}));
  auto e =
      check_api_version({{"X-TARNBECK-API-VERSION", " 2.0\t"}, {"X-Tarnbeck-API-Version", "1"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, " 2.0\t");  // exactly as received
}

TEST(ApiResponseStepsTest, ReadsErrorBodies) {
  EXPECT_EQ(read_error_body(403, {}, "").message, "403 Forbidden");
  EXPECT_EQ(read_error_body(403, {}, "<html>denied</html>").message, "<html>denied</html>");
  auto numeric = read_error_body(403, {}, R"({"error": 5, "code": 7})");
  EXPECT_EQ(numeric.message, "403 Forbidden");
  EXPECT_EQ(numeric.code, std::nullopt);
  auto full = read_error_body(401, {}, R"({"error": "expired", "code": "TOKEN_EXPIRED"})");
  EXPECT_EQ(full.message, "expired");
  EXPECT_EQ(full.code, "TOKEN_EXPIRED");
  // Latin-1 named by the answer, and undecodable UTF-8 replaced.
  EXPECT_EQ(
      read_error_body(403, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9").message,
      "caf\xC3\xA9");
  // The single-byte labels name windows-1252: 0x80 to 0x9F are the euro sign, typographic quotes
  // and the like, not control characters.
  for (const char* type : {"text/plain; charset=windows-1252", "text/html; charset=\"iso-8859-1\"",
                           "text/plain; charset=us-ascii"}) {
    EXPECT_EQ(read_error_body(403, {{"Content-Type", type}},
                              "\x93"
                              "5\x80\x94 \x81")
                  .message,
              "\xE2\x80\x9C"
              "5\xE2\x82\xAC\xE2\x80\x9D \xC2\x81")
        << type;
  }
  EXPECT_EQ(read_error_body(403, {}, "a\xFF").message, "a\xEF\xBF\xBD");
  // One U+FFFD for each maximal invalid subpart, as the UTF-8 decoder gives it.
  EXPECT_EQ(read_error_body(403, {}, "a\xE2\x82x").message, "a\xEF\xBF\xBDx");
  EXPECT_EQ(read_error_body(403, {}, "a\xF0\x9F\x98").message, "a\xEF\xBF\xBD");
}

// Every class has its standard phrases; codes no standard names (one server's own 444, 499, 599
// among them) show "<unknown status code>", wherever the text is made.
TEST(ApiResponseStepsTest, StatusWithStandardReason) {
  const std::pair<std::uint16_t, const char*> rows[] = {
      {100, "100 Continue"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(status_with_standard_reason(status), text);
}

TEST(PathIdsTest, EncodesAndRefusesIds) {
  EXPECT_EQ(encode_path_id("share id", "abc-DEF_123").value(), "abc-DEF_123");
  EXPECT_EQ(encode_path_id("share id", "a:b@c+d&e=f").value(), "a%3Ab%40c%2Bd%26e%3Df");
  EXPECT_EQ(encode_path_id("share id", "caf\xC3\xA9").value(), "caf%C3%A9");
  EXPECT_EQ(encode_path_id("share id", ".a").value(), ".a");
  for (std::string_view bad :
       std::vector<std::string_view>{"a/b", "a?b", "a#b", "a%2Fb", ".", "..", "a..b", "a b", "a\tb",
                                     "a\nb", std::string_view("a\0b", 3), "",
                                     "a\xC2\xA0"
                                     "b",
                                     "a\xE2\x80\x83"
                                     "b"}) {
    auto r = encode_path_id("transfer id", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ApiError::Kind::kApi);
    EXPECT_TRUE(describe_api_error(r.error()).starts_with("API error: invalid transfer id: "));
  }
}

TEST(PathIdsTest, CountsThatOverflowAreRefused) {
  EXPECT_EQ(checked_chunk_count(0, 10).value(), 0u);
  EXPECT_EQ(checked_chunk_count(10, 10).value(), 1u);
  EXPECT_EQ(checked_chunk_count(11, 10).value(), 2u);
  EXPECT_EQ(checked_chunk_count(std::uint64_t{0xFFFFFFFF} * 4, 4).value(), 0xFFFFFFFFu);
  EXPECT_FALSE(checked_chunk_count(std::uint64_t{0xFFFFFFFF} * 4 + 1, 4));
  EXPECT_FALSE(checked_chunk_count(1, 0));
  EXPECT_FALSE(checked_count("part count", std::uint64_t{1} << 32));
  EXPECT_EQ(checked_count("part count", 7).value(), 7u);
}

}  // namespace
}  // namespace tarnbeck::cloud
