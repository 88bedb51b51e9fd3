#include "apps/endpoint/cli/commands/discovery_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/base64.h"
#include "core/base/rfc3339.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

WallTime at(std::string_view text) { return *parse_rfc3339(text); }

TEST(DiscoveryCacheTest, Freshness) {
  const WallTime now = at("2026-05-01T12:00:00Z");
  struct Row {
    std::string fetched_at;
    bool stale;
  };
  const Row rows[] = {
      {"2026-05-01T11:00:00+00:00", false},  // exactly 3600 s
      {"2026-05-01T10:59:59Z", true},        // 3601 s
      {"2026-05-01 10:59:59Z", true},        // a blank between date and time
      {"2026-05-01t10:59:59z", true},
      {"2026-05-01T11:59:59.5+00:00", false},
      {"2026-05-01T13:00:00+01:00", false},  // same instant, other offset
      {"2026-05-02T00:00:00Z", false},       // in the future
      {"yesterday", false},                  // unreadable: counts as just fetched
  };
  for (const auto& row : rows) {
    EXPECT_EQ(discovery_cache_is_stale(CacheFile{row.fetched_at, "u", {}}, now), row.stale)
        << row.fetched_at;
  }
  EXPECT_EQ(format_fetched_at(now), "2026-05-01T12:00:00+00:00");
  EXPECT_EQ(format_fetched_at(now + std::chrono::milliseconds(250)),
            "2026-05-01T12:00:00.250+00:00");
  EXPECT_EQ(format_fetched_at(now + std::chrono::microseconds(1)),
            "2026-05-01T12:00:00.000001+00:00");
}

TEST(DiscoveryCacheTest, RecordsReadStrictlyAndWriteEveryField) {
  auto schema = codec::read<DiscoverySchema>(R"({
    "version": "1", "generatedAt": "g", "ignored": {"deep": [1]},
    "resources": {"b": {"description": "B", "methods": {},
                        "subresources": {"s": {"parentParam": "_none", "methods": {}}}},
                  "a": {"description": "A", "methods": {"m": {"httpMethod": "GET", "path": "/api/a",
                        "description": "d", "auth": "bearer",
                        "params": {"p": {"type": "string"}}}}}}})");
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_EQ(schema->resources.begin()->first, "a");
  const std::string text = serialize_discovery_schema(*schema);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  EXPECT_NE(text.find("\"description\": null,\n"), std::string::npos) << text;  // subresource
  EXPECT_NE(text.find("\"subresources\": {}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"enum\": []"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(*codec::read<DiscoverySchema>(text), *schema);

  struct Row {
    std::string text;
    std::string fragment;
  };
  const Row rows[] = {
      {R"({"success": true, "data": {}})", "missing field `version`"},
      {R"({"version": "1", "version": "2", "generatedAt": "g", "resources": {}})",
       "duplicate field `version`"},
      {R"({"version": "1", "generatedAt": "g", "resources": {"a": {"description": null,
          "methods": {}}}})",
       "expected a string"},
      {R"({"version": "1", "generatedAt": "g", "resources": {"a": {"description": "A",
          "methods": {"m": {"httpMethod": "GET", "path": "/", "description": "d"}}}}})",
       "missing field `auth`"},
      {R"(["1", "g"])", "invalid length 2, expected struct DiscoverySchema with 3 elements"},
      {R"({"version": "1", "generatedAt": "g", "resources": {}} x)", "trailing"},
  };
  for (const auto& row : rows) {
    auto bad = codec::read<DiscoverySchema>(row.text);
    ASSERT_FALSE(bad) << row.text;
    EXPECT_NE(bad.error().message.find(row.fragment), std::string::npos) << bad.error().message;
  }
}

TEST(DiscoveryCacheTest, SaveAndLoad) {
  testkit::TempDir dir;
  config::LocationContext ctx{config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}),
                              std::nullopt, std::nullopt};
  EXPECT_FALSE(load_discovery_cache(ctx));
  DiscoverySchema schema{"1", "g", {}};
  ASSERT_TRUE(save_discovery_cache(ctx, "http://a/", schema, at("2026-05-01T12:00:00Z")));
  auto cache = load_discovery_cache(ctx);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->api_url, "http://a/");
  EXPECT_EQ(cache->fetched_at, "2026-05-01T12:00:00+00:00");
  std::ifstream in(discovery_cache_path(ctx));
  std::string first;
  std::getline(in, first);
  std::getline(in, first);
  EXPECT_EQ(first, "  \"fetchedAt\": \"2026-05-01T12:00:00+00:00\",");
  // A torn or empty cache counts as none.
  std::ofstream(discovery_cache_path(ctx)) << "{}";
  EXPECT_FALSE(load_discovery_cache(ctx));
}

// A parameter's short option is the first character of "short" after its dashes; only one the
// command line cannot take is dropped, and named.
TEST(DiscoveryCacheTest, ShortOptionsAreTheFirstCharacterAfterTheDashes) {
  struct Row {
    std::string given;
    std::optional<std::string> kept;
    bool named;
  };
  const Row rows[] = {
      {"-s", "-s", false}, {"sx", "sx", false},        {"-sh", "-sh", false},
      {"-", "-", false},   {"-?", std::nullopt, true}, {"-=x", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    DiscoverySchema schema;
    ParamDef param;
    param.short_name = row.given;
    schema.resources["shares"].methods["list"].params["size"] = param;
    std::vector<std::string> skipped;
    const DiscoverySchema usable = usable_schema(schema, skipped);
    const auto& kept = usable.resources.at("shares").methods.at("list").params.at("size");
    EXPECT_EQ(kept.short_name, row.kept);
    EXPECT_EQ(skipped.size(), row.named ? 1u : 0u);
  }
}

TEST(DiscoveryCacheTest, RefusedFetchShowsStatusAndBodyText) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  struct Row {
    int status;
    std::string body;
    std::string message;
  };
  const Row rows[] = {
      {503, "down", "Discovery API returned status 503 Service Unavailable: down"},
      {599, "", "Discovery API returned status 599 <unknown status code>: "},
      {451, "x", "Discovery API returned status 451 Unavailable For Legal Reasons: x"},
      // Bytes that are not UTF-8 read as text: one U+FFFD for each invalid stretch.
      {500,
       "bad\xff\xfe"
       "end\xe2\x82",
       "Discovery API returned status 500 Internal Server Error: bad\uFFFD\uFFFD"
       "end\uFFFD"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE((*cloud)->script(
        "GET", "/api/discovery",
        nlohmann::json::array({{{"status", row.status},
                                {"body_base64", base64_encode(std::string_view(row.body))}}})));
    auto fetched = refresh_discovery((*cloud)->base_url());
    ASSERT_FALSE(fetched) << row.status;
    EXPECT_EQ(fetched.error().message, row.message);
  }
}

}  // namespace
}  // namespace tarnbeck::cli
