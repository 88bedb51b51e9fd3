// A flattened untagged union (the keys a record does not name, read as one object by the
// union), untagged struct variants in debug forms, and per-field debug rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/codec.h"

namespace tarnbeck::codec::flattest {
namespace {

struct Ack {
  std::uint32_t index = 0;
  bool received = false;
  bool operator==(const Ack&) const = default;
};
EP_RECORD(Ack, EP_FIELD(index, "index"), EP_FIELD(received, "received"));

struct Done {
  bool done = false;
  std::optional<std::string> sum;
  bool operator==(const Done&) const = default;
};
EP_RECORD(Done, EP_FIELD(done, "done"), EP_FIELD(sum, "sum"));

struct Nothing {
  bool operator==(const Nothing&) const = default;
};
EP_RECORD(Nothing);

struct Data : std::variant<Ack, Done, Nothing> {
  using variant::variant;
};
EP_UNTAGGED_UNION(Data, EP_UNTAGGED_STRUCT_CASE(Ack, "Ack"), EP_UNTAGGED_STRUCT_CASE(Done, "Done"),
                  EP_UNTAGGED_STRUCT_CASE(Nothing, "Nothing"));

void debug_length(DebugWriter& d, const std::optional<std::string>& v) {
  if (!v) {
    d.raw("None");
    return;
  }
  d.raw("<" + std::to_string(v->size()) + " bytes>");
}

struct Answer {
  bool success = false;
  Data data;
  std::optional<std::string> error;
  std::optional<std::string> secret;
  bool operator==(const Answer&) const = default;
};
EP_RECORD(Answer, EP_FIELD(success, "success"), EP_FLATTEN(data),
          EP_FIELD(error, "error").skip_if_none(),
          EP_FIELD(secret, "secret").skip_if_none().debug_with(&debug_length));

std::string outcome(std::string_view text) {
  auto r = read<Answer>(text);
  if (!r) return "error: " + r.error().message;
  return debug(*r);
}

TEST(FlattenUnionTest, ReadsTheKeysTheRecordDoesNotNameAsTheUnion) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {R"({"success":true,"index":7,"received":true})",
       "Answer { success: true, data: Ack { index: 7, received: true }, error: None, secret: "
       "None }"},
      // Own keys are never handed to the union, wherever they stand.
      {R"({"error":"x","done":true,"success":false})",
       "Answer { success: false, data: Done { done: true, sum: None }, error: Some(\"x\"), "
       "secret: None }"},
      // A variant that fails (wrong type, repeated key) gives way to the next one.
      {R"({"success":true,"index":-1,"received":true,"done":false})",
       "Answer { success: true, data: Done { done: false, sum: None }, error: None, secret: "
       "None }"},
      {R"({"success":true,"index":1,"index":2,"received":true})",
       "Answer { success: true, data: Nothing, error: None, secret: None }"},
      {R"({"success":true})", "Answer { success: true, data: Nothing, error: None, secret: None }"},
      // Escaped keys and nested values are handed on as written.
      {R"({"success":true,"in\u0064ex":3,"received":true,"x":{"y":[1,{"z":null}]}})",
       "Answer { success: true, data: Ack { index: 3, received: true }, error: None, secret: "
       "None }"},
      // The envelope's own rules stay.
      {R"({"index":7,"received":true})", "error: missing field `success` at line 1 column 27"},
      {R"({"success":true,"success":true})",
       "error: duplicate field `success` at line 1 column 25"},
      {R"([true])", "error: invalid type: sequence, expected struct Answer at line 1 column 1"},
      {R"({"success":true,"x":[})", "error: expected value at line 1 column 22"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.input), row.expected) << row.input;
}

TEST(FlattenUnionTest, CollectedMembersKeepTheNestingBudget) {
  std::string deep(126, '[');
  deep += std::string(126, ']');
  EXPECT_TRUE(read<Answer>(R"({"success":true,"x":)" + deep + "}").has_value());
  std::string deeper(127, '[');
  deeper += std::string(127, ']');
  auto r = read<Answer>(R"({"success":true,"x":)" + deeper + "}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(FlattenUnionTest, WritesTheVariantKeysInPlaceAndRoundTrips) {
  Answer a{true, Ack{7, true}, std::nullopt, std::nullopt};
  EXPECT_EQ(write(a), R"({"success":true,"index":7,"received":true})");
  Answer b{false, Nothing{}, "nope", std::nullopt};
  EXPECT_EQ(write(b), R"({"success":false,"error":"nope"})");
  Answer c{true, Done{true, std::nullopt}, std::nullopt, "s3cr3t"};
  EXPECT_EQ(write(c), R"({"success":true,"done":true,"sum":null,"secret":"s3cr3t"})");
  for (const Answer& x : {a, b, c}) {
    auto back = read<Answer>(write(x));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, x);
  }
}

TEST(FlattenUnionTest, DebugRuleReplacesTheFieldValue) {
  Answer c{true, Done{true, "abc"}, std::nullopt, "s3cr3t"};
  EXPECT_EQ(debug(c),
            "Answer { success: true, data: Done { done: true, sum: Some(\"abc\") }, error: None, "
            "secret: <6 bytes> }");
  EXPECT_EQ(debug(c).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(debug_pretty(c).find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::codec::flattest
