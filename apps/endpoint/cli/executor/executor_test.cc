/*
 * Checks the parts of the executor that need no server: typed parameter values, query encoding,
 * the wording of failed answers, and how a client refuses or fails to send. The first and third
 * tests run tables of rows through a single function.
 */
#include "apps/endpoint/cli/executor/executor.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

TEST(ExecutorTest, TypedValues) {
  struct Row {
    std::string text, type;
    json want;
  };
  // The rows sit at the edges of each type: a lone sign, a doubled sign, one past the int64
  // maximum, and broken JSON. Text that does not fit is expected back unchanged, except for
  // booleans, where it is false.
  const Row rows[] = {
      {"12", "integer", 12},
      {"+12", "integer", 12},
      {"-12", "integer", -12},
      {"12a", "integer", "12a"},
      {"+", "integer", "+"},
      {"", "integer", ""},
      {"1.5", "integer", "1.5"},
      {"9223372036854775808", "integer", "9223372036854775808"},
      {"+-1", "integer", "+-1"},
      {"1e3", "float", 1000.0},
      {"inf", "float", nullptr},
      {"x", "float", "x"},
      // Past the largest double is infinite (null); below the smallest is zero.
      {"1e400", "float", nullptr},
      {"-1e400", "float", nullptr},
      {"1e-400", "float", 0.0},
      {"+2.5", "float", 2.5},
      {"yes", "boolean", true},
      {"Yes", "boolean", false},
      {"1", "boolean", true},
      {"{\"a\":[1]}", "json", json{{"a", {1}}}},
      {"{", "json", "{"},
      {"", "json", ""},
      {"12", "string", "12"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_typed_value(row.text, row.type), row.want) << row.text << " " << row.type;
  }
}

// Covers a space, a reserved "&", a two-byte character, the four unreserved marks that stay as
// they are, and "/", which does not.
TEST(ExecutorTest, QueryEncoding) {
  EXPECT_EQ(encode_query_pairs({{"q", "a b&c"}, {"n", "é-._~/"}}),
            (std::vector<std::string>{"q=a%20b%26c", "n=%C3%A9-._~%2F"}));
}

TEST(ExecutorTest, FailedAnswers) {
  struct Row {
    std::uint16_t status;
    json body;
    std::string message;  // empty: success
  };
  // The 204 row shows that the status outweighs "success": false, and the 401 row that the body's
  // hint is ignored. The code ending in "_X" must earn no hint, so codes are compared whole and
  // not by prefix.
  const Row rows[] = {
      {204, json{{"success", false}}, ""},
      {401, json{{"error", "x"}, {"hint", "h"}},
       "Not signed in (or session expired). Run `tarnbeck login`."},
      {403, json{{"error", "no"}, {"code", "USER_CREDENTIAL_REQUIRED"}},
       "API error (403): no — run `tarnbeck login`"},
      {403, json{{"error", "no"}, {"code", "USER_CREDENTIAL_REQUIRED"}, {"hint", "ask"}},
       "API error (403): no — ask"},
      {403, json{{"error", "no"}, {"code", "USER_CREDENTIAL_REQUIRED_X"}}, "API error (403): no"},
      {500, json::object(), "API error (500): Unknown error"},
      {500, json::array({1}), "API error (500): Unknown error"},
      {502, json{{"success", false}, {"error", "Failed to parse response"}},
       "API error (502): Failed to parse response"},
  };
  for (const auto& row : rows) {
    auto checked = check_api_response(row.status, row.body);
    if (row.message.empty()) {
      EXPECT_TRUE(checked) << row.status;
    } else {
      // ASSERT rather than EXPECT, because reading error() on the next line needs a failed result.
      ASSERT_FALSE(checked) << row.status;
      EXPECT_EQ(checked.error().message, row.message);
    }
  }
}

TEST(ExecutorTest, ClientAndMethods) {
  CliApiClient client = new_cli_client("http://127.0.0.1:9//", std::nullopt);
  EXPECT_EQ(client.base_url, "http://127.0.0.1:9");
  // Lower case on purpose: the message must show the upper-cased verb. The refusal comes before
  // any connection is tried.
  auto refused = send_cli_request(client, "head", "/api/x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported HTTP method: HEAD");
  // Port 9 (discard) is closed on a test machine: the transport failure names the URL.
  auto unreachable = send_cli_request(client, "get", "/api/x", std::nullopt);
  ASSERT_FALSE(unreachable);
  // The URL is in the context added by wrap, while the error's own message holds the transport's
  // text.
  EXPECT_EQ(unreachable.error().context.back(), "Failed to reach http://127.0.0.1:9/api/x");
}

}  // namespace
}  // namespace tarnbeck::cli
