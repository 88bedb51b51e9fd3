/*
 * Tests the parts of `sync` that need no server: reading the share list, resolving references,
 * building the create body and the refusals made before a request. Inputs are inline JSON and
 * hand-filled matches and rows. The last test depends on the order of the checks in
 * run_sync_command.
 */
#include "apps/endpoint/cli/commands/sync_commands.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

TEST(SyncCommandsTest, ShareRowsFromTheCloudList) {
  // Five entries give three rows: "s3" has no name and "nameless" has no id. The first entry
  // carries both endpoint names and must keep the nested "boxa"; the second has no nested name and
  // must fall back to "boxb".
  auto rows = cloud_share_rows(json::parse(R"({"data": [
      {"id": "s1", "name": "Photos", "endpoint": {"name": "boxa", "orgId": "o1"},
       "endpointName": "other"},
      {"id": "s2", "name": "Photos", "endpoint": {"id": "e"}, "endpointName": "boxb"},
      {"id": "s3"},
      {"name": "nameless"},
      {"id": "s4", "name": "Inbox"}]})"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (CloudShareRow{"s1", "Photos", "boxa", "o1"}));
  EXPECT_EQ((*rows)[1], (CloudShareRow{"s2", "Photos", "boxb", std::nullopt}));
  EXPECT_EQ((*rows)[2], (CloudShareRow{"s4", "Inbox", std::nullopt, std::nullopt}));
  // "data" is present but is an object, so the type is tested and not just the key.
  EXPECT_EQ(cloud_share_rows(json::parse(R"({"data": {}})")).error().message,
            "Cloud did not return a share list");
  // A refusal carries the cloud's reason.
  EXPECT_EQ(cloud_share_rows(json::parse(R"({"success": false, "error": "org suspended"})"))
                .error()
                .message,
            "org suspended");
  // A refusal without a reason gets the general text.
  EXPECT_EQ(cloud_share_rows(json::parse(R"({"success": false})")).error().message,
            "Cloud did not return a share list");
}

TEST(SyncCommandsTest, ShareReferences) {
  // Two endpoints share the name "photos", so the share name alone cannot decide. The third row
  // has no endpoint name and must stay out of reach.
  const std::vector<CloudShareRow> rows = {{"s1", "photos", "nas", "o1"},
                                           {"s2", "photos", "laptop", std::nullopt},
                                           {"s3", "docs", std::nullopt, std::nullopt}};
  struct Row {
    const char* ref;
    const char* id;
    const char* error;
  };
  // A row with an id must resolve to it; a row with a null id must fail with the given text. In
  // "nas:/photos" the slash comes first, which leaves an empty share name. "NAS:photos" shows that
  // case counts.
  const Row cases[] = {
      {"nas:photos", "s1", nullptr},
      {"nas:photos/", "s1", nullptr},
      {"laptop:photos", "s2", nullptr},
      {"nas:photos/2024", nullptr,
       "Sync pairs are configured at the share root. Use '<endpoint>:<share>' instead of "
       "'nas:photos/2024'."},
      {"photos", nullptr, "Expected <endpoint>:<share>, got 'photos'"},
      {"nas:", nullptr, "Missing share name in 'nas:'"},
      {"nas:/photos", nullptr, "Missing share name in 'nas:/photos'"},
      {"NAS:photos", nullptr,
       "Share 'NAS:photos' not found. Run `tarnbeck share list` to see accessible shares."},
      {":docs", nullptr,
       "Share ':docs' not found. Run `tarnbeck share list` to see accessible shares."},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_share_ref(c.ref, rows);
    if (c.id != nullptr) {
      ASSERT_TRUE(resolved) << c.ref;
      EXPECT_EQ(resolved->id, c.id) << c.ref;
    } else {
      ASSERT_FALSE(resolved) << c.ref;
      EXPECT_EQ(resolved.error().message, c.error) << c.ref;
    }
  }
}

TEST(SyncCommandsTest, CreateBody) {
  CommandMatch m;
  m.values = {{"name", "p"}, {"direction", "push"}};
  // Whole objects are compared, so a key sent for an option that was not given would fail the
  // test.
  EXPECT_EQ(*build_sync_create_body(m, "o", "a", "b"),
            json::parse(R"({"orgId": "o", "name": "p", "direction": "push", "sourceShareId": "a",
                            "targetShareId": "b", "syncDelete": false})"));
  // Replaces the whole map, so "direction" is gone and the default must come back. "+5" has to
  // arrive as the number 5.
  m.values = {
      {"name", "p"}, {"schedule-secs", "60"}, {"max-bandwidth-mbps", "+5"}, {"method", "shuttle"}};
  m.flags = {{"sync-delete", 1}};
  EXPECT_EQ(*build_sync_create_body(m, "o", "a", "b"),
            json::parse(R"({"orgId": "o", "name": "p", "direction": "bidirectional",
                            "sourceShareId": "a", "targetShareId": "b", "syncDelete": true,
                            "scheduleSecs": 60, "maxBandwidthMbps": 5, "syncMethod": "shuttle"})"));
  // The other options stay valid, so the error can come from the schedule alone.
  m.values["schedule-secs"] = "-1";
  EXPECT_EQ(build_sync_create_body(m, "o", "a", "b").error().message,
            "Invalid --schedule-secs value '-1': invalid digit found in string");
}

TEST(SyncCommandsTest, OldFormAndMissingPiecesFailBeforeAnyRequest) {
  // An API URL nothing listens on: any request would fail with another message.
  const config::LocationContext ctx{
      config::env_from_map({{"TARNBECK_API_URL", "http://127.0.0.1:1"},
                            {"TARNBECK_CONFIG_DIR", "/nonexistent/tarnbeck-test"}}),
      std::nullopt, std::nullopt};
  // The callbacks are left empty. Calling an empty std::function throws, so these cases also show
  // that nothing is printed, read or rendered before the refusal.
  SyncIo io;
  CommandMatch sync;
  sync.values = {{"source", "a"}, {"destination", "b"}};
  EXPECT_EQ(run_sync_command(ctx, sync, nullptr, io).error().message,
            "`tarnbeck sync <source> <destination>` is not a one-shot folder copy.\n"
            "Use `tarnbeck cp -r <source> <destination>` for an immediate folder transfer.\n"
            "Use `tarnbeck sync create ...` to configure a durable sync pair.");
  sync.values.clear();
  EXPECT_EQ(run_sync_command(ctx, sync, nullptr, io).error().message,
            "Missing sync subcommand. Use `tarnbeck sync list` or `tarnbeck sync create --help`.");
  CommandMatch list;
  // A valid subcommand gets past the form checks. The configuration directory does not exist, so
  // the login check must answer before the request is tried.
  list.name = "list";
  EXPECT_EQ(run_sync_command(ctx, sync, &list, io).error().message,
            "Not logged in. Run `tarnbeck login` first.");
}

}  // namespace
}  // namespace tarnbeck::cli
