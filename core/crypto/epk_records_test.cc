/*
 * Pins the JSON forms of the signed records: what reads, which message a refusal gives, and the
 * exact text written back. Small literals go through `codec::read`, and the result is compared
 * with expected text or read again. The two helpers supply a valid task to extend and strip
 * positions from messages, so that expectations do not depend on where in the input a failure
 * lies.
 */
#include "core/crypto/epk_records.h"

#include <gtest/gtest.h>

namespace tarnbeck::crypto {
namespace {

// Its scope leaves out both id lists, which lets the indented form below show them written as
// null.
constexpr char kGrant[] =
    R"({"version":1,"orgId":"o","grantId":"g","agentPublicKey":"K","scope":{"kinds":["sync"]},)"
    R"("notBefore":1,"expiresAt":2,"label":"l","signature":"s"})";

// Inserts |extra| just before the closing brace, so it must be empty or start with a comma. The
// scope names "b" before "a" on purpose: the writing test expects them back in sorted order.
std::string task_with(std::string_view extra) {
  return std::string(R"({"version":1,"orgId":"o","kind":"sync","taskId":"t","revision":3,)"
                     R"("scope":{"b":1,"a":[true]},"signature":"s")") +
         std::string(extra) + "}";
}

// The message without the position suffix.
std::string message_of(const Error& e) {
  const auto at = e.message.find(" at line ");
  return at == std::string::npos ? e.message : e.message.substr(0, at);
}

// Covers the three inputs for an optional id list: left out and null both read as absent and are
// written as null, while [] stays an empty list. `kinds` has no default, so its absence fails the
// record.
TEST(EpkRecordsTest, GrantScopeListsAbsentEmptyAndRequired) {
  auto scope = codec::read<EpkGrantScopeV1>(R"({"kinds":[]})");
  ASSERT_TRUE(scope);
  EXPECT_FALSE(scope->endpoint_ids);
  EXPECT_EQ(codec::write(*scope), R"({"kinds":[],"endpointIds":null,"shareIds":null})");
  auto empty = codec::read<EpkGrantScopeV1>(R"({"kinds":["a"],"endpointIds":[],"shareIds":null})");
  ASSERT_TRUE(empty);
  // The optional holds a list here, although an empty one; losing that difference would turn []
  // into null on writing.
  ASSERT_TRUE(empty->endpoint_ids);
  EXPECT_TRUE(empty->endpoint_ids->empty());
  EXPECT_EQ(codec::write(*empty), R"({"kinds":["a"],"endpointIds":[],"shareIds":null})");
  EXPECT_EQ(message_of(codec::read<EpkGrantScopeV1>(R"({"endpointIds":null})").error()),
            "missing field `kinds`");
}

TEST(EpkRecordsTest, TaskAuthReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Versions 0 and 7 read because the record checks only that the number fits eight bits: 256 is
  // the first value too large and -1 lies below the range. 1.0 is refused for its type although it
  // equals a whole number. In the array form seven elements suffice, since only the trailing grant
  // may be left out; six lack the signature and fail.
  const Case cases[] = {
      {task_with(""), ""},
      {task_with(R"(,"grant":null)"), ""},
      {task_with(R"(,"extra":{"deep":[1,2]})"), ""},
      {task_with(R"(,"grant":)" + std::string(kGrant)), ""},
      {R"({"version":0,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":null,"signature":"s"})",
       ""},
      {R"({"version":7,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":1,"signature":"s"})",
       ""},
      {R"({"version":1,"orgId":"o","kind":"k","taskId":"t","revision":0,"signature":"s"})",
       "missing field `scope`"},
      {R"({"version":256,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":1,"signature":"s"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"version":-1,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":1,"signature":"s"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"version":1.0,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":1,"signature":"s"})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"version":1,"orgId":"o","kind":"k","taskId":"t","revision":"3","scope":1,"signature":"s"})",
       "invalid type: string \"3\", expected u64"},
      {R"({"version":1,"orgId":"o","orgId":"o","kind":"k","taskId":"t","revision":0,"scope":1,"signature":"s"})",
       "duplicate field `orgId`"},
      {task_with(R"(,"grant":{})"), "missing field `version`"},
      {R"(["1"])", "invalid type: string \"1\", expected u8"},
      {R"([1,"o","k","t",3,{},"s"])", ""},
      {R"([1,"o","k","t",3,{}])",
       "invalid length 6, expected struct EpkTaskAuthV1 with 8 elements"},
      {"7", "invalid type: integer `7`, expected struct EpkTaskAuthV1"},
  };
  for (const Case& c : cases) {
    auto r = codec::read<EpkTaskAuthV1>(c.text);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so `r.error()` is
      // not called on a successful read.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      // ASSERT rather than EXPECT, since the next line takes the error, which exists only when the
      // read failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(message_of(r.error()), c.error) << c.text;
    }
  }
  // Optional members at the end of the array form may be left out.
  auto short_scope = codec::read<EpkGrantScopeV1>(R"([["a"]])");
  ASSERT_TRUE(short_scope);
  EXPECT_FALSE(short_scope->endpoint_ids);
  EXPECT_EQ(message_of(codec::read<EpkGrantScopeV1>("[]").error()),
            "invalid length 0, expected struct EpkGrantScopeV1 with 3 elements");
  // Several members are missing here; the message names `version`, the first one in declaration
  // order.
  auto grant = codec::read<EpkDelegationGrantV1>(R"({"grantId":"g"})");
  EXPECT_EQ(message_of(grant.error()), "missing field `version`");
}

// Checks the compact, indented and debug forms, and that both JSON forms read back to an equal
// record.
TEST(EpkRecordsTest, TaskAuthWritingForms) {
  auto auth = codec::read<EpkTaskAuthV1>(task_with(R"(,"grant":null)"));
  ASSERT_TRUE(auth);
  // The scope was read as b, a and comes out as a, b. The grant given as null is absent from the
  // text, unlike the id lists of a grant scope, which stay as null.
  EXPECT_EQ(codec::write(*auth),
            R"({"version":1,"orgId":"o","kind":"sync","taskId":"t","revision":3,)"
            R"("scope":{"a":[true],"b":1},"signature":"s"})");
  auth = codec::read<EpkTaskAuthV1>(task_with(R"(,"grant":)" + std::string(kGrant)));
  ASSERT_TRUE(auth);
  EXPECT_EQ(codec::write_pretty(*auth),
            "{\n"
            "  \"version\": 1,\n"
            "  \"orgId\": \"o\",\n"
            "  \"kind\": \"sync\",\n"
            "  \"taskId\": \"t\",\n"
            "  \"revision\": 3,\n"
            "  \"scope\": {\n"
            "    \"a\": [\n"
            "      true\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"signature\": \"s\",\n"
            "  \"grant\": {\n"
            "    \"version\": 1,\n"
            "    \"orgId\": \"o\",\n"
            "    \"grantId\": \"g\",\n"
            "    \"agentPublicKey\": \"K\",\n"
            "    \"scope\": {\n"
            "      \"kinds\": [\n"
            "        \"sync\"\n"
            "      ],\n"
            "      \"endpointIds\": null,\n"
            "      \"shareIds\": null\n"
            "    },\n"
            "    \"notBefore\": 1,\n"
            "    \"expiresAt\": 2,\n"
            "    \"label\": \"l\",\n"
            "    \"signature\": \"s\"\n"
            "  }\n"
            "}");
  auto back = codec::read<EpkTaskAuthV1>(codec::write_pretty(*auth));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *auth);
  const std::string compact = codec::write(*auth);
  EXPECT_EQ(*codec::read<EpkTaskAuthV1>(compact), *auth);
  // The outer closing brace is the last byte, so each shorter prefix, from the empty text at n = 0
  // on, is an incomplete document and must fail.
  for (std::size_t n = 0; n < compact.size(); ++n) {
    EXPECT_FALSE(codec::read<EpkTaskAuthV1>(compact.substr(0, n))) << n;
  }
  // The debug form uses the C++ member names, such as endpoint_ids instead of "endpointIds", and
  // keeps an absent list (None) apart from an empty one (Some([])).
  EXPECT_EQ(codec::debug(EpkGrantScopeV1{{"a"}, std::nullopt, std::vector<std::string>{}}),
            R"(EpkGrantScopeV1 { kinds: ["a"], endpoint_ids: None, share_ids: Some([]) })");
}

TEST(EpkRecordsTest, EnvelopeAndLists) {
  auto env = codec::read<EpkAuthEnvelope>(R"({"nonce":"n","ts":5,"signature":"s","grant":null})");
  ASSERT_TRUE(env);
  // The input had "nonce" before "ts"; writing follows the order of the record's declaration, and
  // the null grant is dropped.
  EXPECT_EQ(codec::write(*env), R"({"ts":5,"nonce":"n","signature":"s"})");
  EXPECT_EQ(message_of(codec::read<EpkAuthEnvelope>(R"({"nonce":"n"})").error()),
            "missing field `ts`");
  // The message counts the elements given, 2, against all four declared, including the optional
  // grant.
  EXPECT_EQ(message_of(codec::read<EpkAuthEnvelope>(R"([5,"n"])").error()),
            "invalid length 2, expected struct EpkAuthEnvelope with 4 elements");
  auto list =
      codec::read<std::vector<EpkTaskAuthV1>>("[" + task_with("") + "," + task_with("") + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // One bad element, the empty object, fails the whole list, not just its own entry.
  EXPECT_FALSE(codec::read<std::vector<EpkTaskAuthV1>>("[" + task_with("") + ",{}]"));
  // The nesting limit counts from the top of the document.
  std::string too_deep_scope =
      R"({"version":1,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":)" +
      std::string(127, '[') + std::string(127, ']') + R"(,"signature":"s"})";
  // The task object is itself one level: 127 nested arrays inside it reach depth 128 and are
  // refused, while the 126 below reach 127 and read.
  EXPECT_EQ(message_of(codec::read<EpkTaskAuthV1>(too_deep_scope).error()),
            "recursion limit exceeded");
  std::string ok_scope =
      R"({"version":1,"orgId":"o","kind":"k","taskId":"t","revision":0,"scope":)" +
      std::string(126, '[') + std::string(126, ']') + R"(,"signature":"s"})";
  EXPECT_TRUE(codec::read<EpkTaskAuthV1>(ok_scope));
}

}  // namespace
}  // namespace tarnbeck::crypto
