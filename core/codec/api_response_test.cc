#include "core/codec/api_response.h"

#include <gtest/gtest.h>

#include "core/codec/test_records.h"

namespace tarnbeck::codec::testing {
namespace {

std::string error_of(const Error& e) {
  auto at = e.message.rfind(" at line ");
  return at == std::string::npos ? e.message : e.message.substr(0, at);
}

template <class T>
std::string refusal(std::string_view body) {
  auto r = deserialize_api_response<T>(body);
  if (r) return "read";
  return error_of(r.error());
}

TEST(ApiResponseTest, ReadsMembersIndependently) {
  auto only = deserialize_api_response<ShareLinkArchiveIdentity>(R"({"success":true})");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->success);
  EXPECT_FALSE(only->data);
  EXPECT_EQ(only->payload(), nullptr);

  auto null_data =
      deserialize_api_response<ShareLinkArchiveIdentity>(R"({"success":true,"data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_EQ(*null_data, *only);

  auto full = deserialize_api_response<ShareLinkArchiveIdentity>(
      R"( {"code":"E1","x":{"deep":[[[[{}]]]]},"data":{"etag":"t","storedSize":9},"success":true,"error":"e"} )");
  ASSERT_TRUE(full);
  ASSERT_NE(full->payload(), nullptr);
  EXPECT_EQ(full->payload()->etag, "t");
  EXPECT_EQ(full->error, "e");
  EXPECT_EQ(full->code, "E1");

  auto failed = deserialize_api_response<ShareLinkArchiveIdentity>(
      R"({"success":false,"error":"quota exceeded","code":"QUOTA","data":{"etag":"t","storedSize":1}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload(), nullptr);  // data is looked at only on success
  EXPECT_EQ(failed->error, "quota exceeded");
  EXPECT_EQ(failed->code, "QUOTA");
}

TEST(ApiResponseTest, RefusesMalformedEnvelopes) {
  using A = ShareLinkArchiveIdentity;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":{"etag":"t","storedSize":1}})", "missing field `success`"},
      {R"({"success":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"success":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"success":null})", "invalid type: null, expected a boolean"},
      {R"({"success":false,"error":5})", "invalid type: integer `5`, expected a string"},
      {R"({"success":false,"error":{}})", "invalid type: map, expected a string"},
      {R"({"success":false,"code":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"success":true,"success":true})", "duplicate field `success`"},
      {R"({"success":false,"data":{"etag":"t"}})", "missing field `storedSize`"},
      {R"([true,null])", "invalid length 2, expected struct ApiResponse with 4 elements"},
      {R"([])", "invalid length 0, expected struct ApiResponse with 4 elements"},
      {R"([true,null,null,null,null])", "trailing characters"},
      {" \n ", "EOF while parsing a value"},
      {"null", "invalid type: null, expected struct ApiResponse"},
      {R"("ok")", R"(invalid type: string "ok", expected struct ApiResponse)"},
      {"200", "invalid type: integer `200`, expected struct ApiResponse"},
      {R"({"success":true} x)", "trailing characters"},
      {"<html>", "expected value"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(refusal<A>(body), want) << body;
}

TEST(ApiResponseTest, ArrayFormMayLeaveOutCode) {
  auto three = deserialize_api_response<ShareLinkArchiveIdentity>(R"([false,null,"boom"])");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->error, "boom");
  EXPECT_FALSE(three->code);
  auto four = deserialize_api_response<ShareLinkArchiveIdentity>(R"([true,["t",3],null,"C"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->payload()->stored_size, 3u);
  EXPECT_EQ(four->code, "C");
}

TEST(ApiResponseTest, PayloadKinds) {
  // Any JSON value: every non-null value is a result.
  for (const char* data : {"0", "\"\"", "false", "[]", "{\"a\":1}"}) {
    auto r = deserialize_api_response<nlohmann::json>(std::string(R"({"success":true,"data":)") +
                                                      data + "}");
    ASSERT_TRUE(r) << data;
    EXPECT_NE(r->payload(), nullptr) << data;
  }
  // Nothing: only absent or null.
  EXPECT_EQ(refusal<Unit>(R"({"success":true,"data":null})"), "read");
  EXPECT_EQ(refusal<Unit>(R"({"success":true,"data":5})"),
            "invalid type: integer `5`, expected unit");
  // Array of records.
  auto list = deserialize_api_response<std::vector<RegisteredEndpoint>>(
      R"({"success":true,"data":[{"id":"1","name":"a","type":"agent"},["2","b","server"]]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->payload()->size(), 2u);
  EXPECT_EQ((*list->payload())[1].endpoint_type, "server");
  EXPECT_EQ(refusal<std::vector<RegisteredEndpoint>>(R"({"success":true,"data":{}})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(refusal<std::vector<RegisteredEndpoint>>(R"({"success":true,"data":[]})"), "read");
}

TEST(ApiResponseTest, EnvelopeCountsOneNestingLevel) {
  auto body = [](int levels) {
    return R"({"success":true,"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(refusal<nlohmann::json>(body(126)), "read");
  EXPECT_EQ(refusal<nlohmann::json>(body(127)), "recursion limit exceeded");
  // Under a key the envelope does not know, nesting is not counted.
  std::string deep =
      R"({"success":true,"junk":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(refusal<nlohmann::json>(deep), "read");
}

TEST(ApiResponseTest, WritesAgentAnswersWithoutCode) {
  ApiAnswer<nlohmann::json> ok{true, nlohmann::json{{"b", 1}, {"a", "x"}}, std::nullopt};
  EXPECT_EQ(write_api_answer(ok), R"({"success":true,"data":{"a":"x","b":1}})");
  ApiAnswer<nlohmann::json> failed{false, std::nullopt, "Serialize error: bad"};
  EXPECT_EQ(write_api_answer(failed), R"({"success":false,"error":"Serialize error: bad"})");
  ApiAnswer<ShareLinkArchiveIdentity> both{true, ShareLinkArchiveIdentity{"t", 2}, "note"};
  EXPECT_EQ(write_api_answer(both, AnswerKeyOrder::kSorted),
            R"({"data":{"etag":"t","storedSize":2},"error":"note","success":true})");
  EXPECT_EQ(write_api_answer(both),
            R"({"success":true,"data":{"etag":"t","storedSize":2},"error":"note"})");
}

}  // namespace
}  // namespace tarnbeck::codec::testing
