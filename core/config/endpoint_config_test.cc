/*
 * Checks the config reader and writer through their public functions, mostly by parsing short
 * documents and comparing records, rendered text or error messages. The parsing tests go through
 * parse, which uses the fixed defaults of test_defaults, so the environment and type of the
 * machine running them do not matter. Round trips rely on the record's own equality, which covers
 * all its fields. A last test covers the time format that share entries depend on.
 */
#include "core/config/endpoint_config.h"

#include <gtest/gtest.h>

namespace tarnbeck::config {
namespace {

// Only the API URL is set, so the port and the bind address fall through to 9090 and, as the NAS
// test says no, 127.0.0.1.
ConfigDefaults test_defaults() {
  return ConfigDefaults::from_env(env_from_map({{"TARNBECK_API_URL", "https://api.test"}}),
                                  [] { return false; });
}

Result<EndpointConfig> parse(std::string_view text) {
  return parse_endpoint_config(text, test_defaults());
}

// Also fixes what a nearly empty record writes: the three defaulted keys and epk_removal_pending,
// which has a line even when false.
TEST(EndpointConfigTest, EmptyDocumentIsTheDefaultRecord) {
  auto c = parse("# TarnBeck Endpoint Configuration\n\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, default_endpoint_config(test_defaults()));
  EXPECT_EQ(render_endpoint_config(*c),
            "api_url = \"https://api.test\"\nepk_removal_pending = false\nweb_port = 9090\n"
            "web_bind = \"127.0.0.1\"\n");
}

// Picks values a writer could easily lose: empty strings against none, a quote and backslashes
// that need escaping, and nested records that are present but hold only defaults.
TEST(EndpointConfigTest, FullRecordRoundTrips) {
  auto c = default_endpoint_config(test_defaults());
  c.endpoint_id = "";
  c.endpoint_token = "tok\"en\\";
  c.org_name = "";
  c.epk_pending_heartbeat_managed = true;
  c.shares = SharesConfig{false, false};
  c.transfer = TransferConfig{};
  c.web_allowed_hosts = {"a.local", "b.local"};
  c.authorized_shares.push_back(AuthorizedShare{
      "", "Docs", "C:\\Users\\x", *parse_rfc3339("2024-01-02T03:04:05.5Z"), std::nullopt});
  // 05:04:05 at +02:00 is 03:04:05 in UTC, which is the text expected for last_synced_at below.
  // The record still compares equal after the round trip because the instant is the same.
  c.authorized_shares.push_back(AuthorizedShare{"id1", "Pics", "/p",
                                                *parse_rfc3339("2024-01-02T03:04:05Z"),
                                                *parse_rfc3339("2024-01-02T05:04:05+02:00")});
  std::string text = render_endpoint_config(c);
  EXPECT_NE(text.find("web_allowed_hosts = [\n    \"a.local\",\n    \"b.local\",\n]\n"),
            std::string::npos);
  EXPECT_NE(text.find("authorized_at = \"2024-01-02T03:04:05.500Z\""), std::string::npos);
  EXPECT_NE(text.find("last_synced_at = \"2024-01-02T03:04:05Z\""), std::string::npos);
  EXPECT_NE(text.find("\n[transfer]\n"), std::string::npos);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
}

TEST(EndpointConfigTest, ShareMadeInSessionIsMarkedAndOlderEntriesAreTheAdministrators) {
  auto c = default_endpoint_config(test_defaults());
  c.authorized_shares.push_back(AuthorizedShare{
      "a", "Admin", "/srv/a", *parse_rfc3339("2024-01-02T03:04:05Z"), std::nullopt});
  AuthorizedShare mine{"b", "Mine", "/home/ann/x", *parse_rfc3339("2024-01-02T03:04:05Z"),
                       std::nullopt};
  mine.made_in_session = true;
  c.authorized_shares.push_back(mine);
  const std::string text = render_endpoint_config(c);
  // Equal first and last positions mean the key occurs at most once. With the next check, which
  // finds it after the path of "Mine", this shows that the administrator's share carries no mark.
  EXPECT_EQ(text.find("made_in_session"), text.rfind("made_in_session")) << text;
  EXPECT_NE(text.find("local_path = \"/home/ann/x\"\nauthorized_at = \"2024-01-02T03:04:05Z\"\n"
                      "made_in_session = true\n"),
            std::string::npos)
      << text;
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);

  // Entries written before the mark existed, and the positional form, are the administrator's.
  auto read = parse(
      "[[authorized_shares]]\nid = \"\"\nname = \"n\"\nlocal_path = \"/p\"\n"
      "authorized_at = \"2024-01-01T00:00:00Z\"\n");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->authorized_shares.at(0).made_in_session);
  auto positional =
      parse("authorized_shares = [[\"\", \"n\", \"/p\", \"2024-01-01T00:00:00Z\"]]\n");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_FALSE(positional->authorized_shares.at(0).made_in_session);
  // The array form has five places, so a sixth value is refused rather than taken as the mark.
  auto six = parse(
      "authorized_shares = [[\"\", \"n\", \"/p\", \"2024-01-01T00:00:00Z\", "
      "\"2024-01-01T00:00:00Z\", true]]\n");
  EXPECT_FALSE(six);
  auto wrong = parse(
      "[[authorized_shares]]\nid = \"\"\nname = \"n\"\nlocal_path = \"/p\"\n"
      "authorized_at = \"2024-01-01T00:00:00Z\"\nmade_in_session = \"yes\"\n");
  EXPECT_FALSE(wrong);
}

// The old spelling is read but not written back: rendering gives endpoint_token. Using both
// spellings is an error even though TOML sees two different keys.
TEST(EndpointConfigTest, TokenAliasAndDuplicates) {
  auto c = parse("token = \"legacy\"\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpoint_token, "legacy");
  EXPECT_NE(render_endpoint_config(*c).find("endpoint_token = \"legacy\""), std::string::npos);
  auto dup = parse("token = \"a\"\nendpoint_token = \"b\"\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("duplicate field `endpoint_token`"), std::string::npos);
}

// Covers types, ranges, missing fields and array lengths, with values just past a limit such as
// 65536 for a port and 4294967296 for chunk_size. A quoted port and a bare TOML date are refused
// too: the reader does not convert between types.
TEST(EndpointConfigTest, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::vector<Case> cases = {
      {"endpoint_id = 5\n", "invalid type: integer `5`, expected a string"},
      {"web_port = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"web_port = -1\n", "invalid value: integer `-1`, expected u16"},
      {"web_port = 9090.0\n", "invalid type: floating point `9090.0`, expected u16"},
      {"web_port = \"9090\"\n", "invalid type: string \"9090\", expected u16"},
      {"epk_pinned_at = 2024-01-01T00:00:00Z\n", "invalid type: map, expected a string"},
      {"[shares]\nauto_authorize = \"yes\"\n", "expected a boolean"},
      {"[[authorized_shares]]\nid = \"x\"\nname = 5\nlocal_path = \"/a\"\nauthorized_at = "
       "\"2024-01-01T00:00:00Z\"\n",
       "invalid type: integer `5`, expected a string"},
      {"[[authorized_shares]]\nid = \"x\"\n", "missing field `name`"},
      {"authorized_shares = [[\"\", \"n\"]]\n",
       "invalid length 2, expected struct AuthorizedShare with 5 elements"},
      {"authorized_shares = [\"x\"]\n", "expected struct AuthorizedShare"},
      {"[transfer]\nnum_connections = -4\n", "expected u64"},
      {"[transfer]\nchunk_size = 4294967296\n", "expected u32"},
      {"[transfer]\ncongestion = 3\n", "expected a string"},
      {"a = [\n", "TOML parse error at line"},
  };
  for (auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // Looks for a part of the message, since the reader puts the position in front of it.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.text << "\n"
                                                                    << r.error().message;
  }
  // Positioned messages show the line and column of the value.
  auto r = parse("api_url = \"x\"\nweb_port = 70000\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("TOML parse error at line 2, column 12\n", 0), 0u)
      << r.error().message;
}

// Keys are case-sensitive, so API_URL is skipped and the default stays, whereas the congestion
// name is accepted in capitals. Unknown keys are ignored at the top level and inside [transfer].
TEST(EndpointConfigTest, ReadingRulesOfNestedRecords) {
  auto c = parse(
      "API_URL = \"ignored\"\nweb_port = 0\n[shares]\nauto_discover_shares = true\n"
      "[transfer]\ncongestion = \"CUBIC\"\nchunk_size = 0\nextra = 1\n[extra]\nx = [1]\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_url, "https://api.test");
  EXPECT_EQ(c->web_port, 0);
  EXPECT_EQ(c->shares, (SharesConfig{false, true}));
  ASSERT_TRUE(c->transfer);
  EXPECT_EQ(c->transfer->congestion, CongestionAlgo::kCubic);
  EXPECT_EQ(c->transfer->chunk_size, 0u);  // kept as written; bounds apply on use
  // The leading space makes the name unknown, as the text is not trimmed. The document still
  // parses and the field stays none.
  auto unknown = parse("[transfer]\ncongestion = \" bbr\"\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->transfer->congestion, std::nullopt);
  // Nested records may also be arrays, filled from the left; the elements not given keep their
  // defaults.
  auto positional = parse("shares = [true]\ntransfer = [4]\n");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->shares, (SharesConfig{true, false}));
  EXPECT_EQ(positional->transfer->num_connections, 4u);
}

// Times are written in UTC with only as many fraction digits as needed here: six for microseconds,
// nine for a single nanosecond. Lower-case "t" and "z" are read as well.
TEST(UtcTimeTest, ParsesOffsetsAndWritesShortestFraction) {
  auto t = parse_rfc3339("2024-03-01T12:00:00+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339_utc(*t), "2024-03-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(*parse_rfc3339("2024-03-01T10:00:00.123456Z")),
            "2024-03-01T10:00:00.123456Z");
  EXPECT_EQ(format_rfc3339_utc(*parse_rfc3339("2024-03-01t10:00:00.000000001z")),
            "2024-03-01T10:00:00.000000001Z");
  // In turn: a day that does not exist, a time without an offset, a date alone, hour 25, and a
  // fraction point with no digits after it.
  for (std::string_view bad : {"2024-02-30T00:00:00Z", "2024-03-01T10:00:00", "2024-03-01",
                               "2024-03-01T25:00:00Z", "2024-03-01T10:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnbeck::config
