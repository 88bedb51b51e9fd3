#include "apps/endpoint/cli/commands/command_values.h"

#include <gtest/gtest.h>

#include "apps/endpoint/cli/commands/api_command.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

CommandMatch match(std::map<std::string, std::string> values,
                   std::map<std::string, std::size_t> flags = {}) {
  CommandMatch m;
  m.values = std::move(values);
  m.flags = std::move(flags);
  return m;
}

TEST(CommandValuesTest, UnsignedOptions) {
  struct Row {
    std::string text;
    std::optional<std::uint32_t> value;
    std::string reason;
  };
  const Row rows[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& row : rows) {
    auto read = read_u32_option(match({{"schedule-secs", row.text}}), "schedule-secs");
    if (row.value) {
      ASSERT_TRUE(read) << row.text;
      EXPECT_EQ(**read, *row.value);
    } else {
      ASSERT_FALSE(read) << row.text;
      EXPECT_EQ(read.error().message,
                "Invalid --schedule-secs value '" + row.text + "': " + row.reason);
    }
  }
  EXPECT_EQ(*read_u32_option(match({}), "schedule-secs"), std::nullopt);
}

TEST(CommandValuesTest, WideUnsignedOptionsStopAtTheLargest64BitNumber) {
  EXPECT_EQ(**read_u64_option(match({{"max-downloads", "18446744073709551615"}}), "max-downloads"),
            18446744073709551615ull);
  EXPECT_EQ(**read_u64_option(match({{"max-downloads", "+4294967296"}}), "max-downloads"),
            4294967296ull);
  EXPECT_EQ(read_u64_option(match({{"max-downloads", "18446744073709551616"}}), "max-downloads")
                .error()
                .message,
            "Invalid --max-downloads value '18446744073709551616': number too large to fit in "
            "target type");
  EXPECT_EQ(read_u64_option(match({{"timeout-ms", "1e3"}}), "timeout-ms").error().message,
            "Invalid --timeout-ms value '1e3': invalid digit found in string");
}

TEST(CommandValuesTest, ChunkSize) {
  EXPECT_EQ(**read_chunk_size(match({{"chunk-size", "127"}})), 133169152u);
  EXPECT_EQ(**read_chunk_size(match({{"chunk-size", " 8 "}})), 8388608u);
  EXPECT_EQ(*read_chunk_size(match({})), std::nullopt);
  EXPECT_EQ(read_chunk_size(match({{"chunk-size", "128"}})).error().message,
            "--chunk-size must be <= 127 MB (protocol ceiling)");
  for (const char* bad : {"0", "abc"}) {
    EXPECT_EQ(read_chunk_size(match({{"chunk-size", bad}})).error().message,
              std::string("invalid --chunk-size '") + bad + "': expected a positive integer (MB)");
  }
}

TEST(CommandValuesTest, SyncUpdateBody) {
  EXPECT_EQ(build_sync_update_body(match({})).error().message, "No updates provided");
  EXPECT_EQ(*build_sync_update_body(match({}, {{"no-sync-delete", 1}})),
            json({{"syncDelete", false}}));
  EXPECT_EQ(*build_sync_update_body(match(
                {{"name", "n"}, {"schedule-secs", "0"}, {"method", "p2p"}, {"status", "paused"}},
                {{"sync-delete", 1}})),
            json({{"name", "n"},
                  {"scheduleSecs", 0},
                  {"syncMethod", "p2p"},
                  {"status", "paused"},
                  {"syncDelete", true}}));
  auto both_bad =
      build_sync_update_body(match({{"schedule-secs", "x"}, {"max-bandwidth-mbps", "y"}}));
  EXPECT_EQ(both_bad.error().message,
            "Invalid --schedule-secs value 'x': invalid digit found in string");
  EXPECT_EQ(share_link_columns().size(), 9u);
}

TEST(CommandValuesTest, SigningCommandsCheckTheDocumentBeforeTheToken) {
  testkit::TempDir dir;
  config::LocationContext ctx{config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}),
                              std::nullopt, std::nullopt};
  auto bad = run_sign_task_command(match({{"challenge", "{"}}), ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("--challenge must be valid JSON: "))
      << bad.error().message;
  auto no_token = run_sign_request_command(
      match({{"endpoint", "e"}, {"protocol", "p"}, {"request", "{}"}}), ctx);
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(no_token.error().message.starts_with(
      "No delegated automation token is configured for TarnSignet signing.\n"));
  EXPECT_EQ(run_sign_request_command(match({{"endpoint", "e"}}), ctx).error().message,
            "--protocol is required");
}

ParamDef param_of_type(std::string type) {
  ParamDef param;
  param.type = std::move(type);
  return param;
}

TEST(ApiCommandTest, ParametersAndPath) {
  std::map<std::string, ParamDef> params;
  params["flag"] = param_of_type("boolean");
  params["off"] = param_of_type("boolean");
  params["name"] = param_of_type("string");
  params["missing"] = param_of_type("string");
  const ParamValues values =
      collect_api_params(params, match({{"name", "a/../b?x"}}, {{"flag", 1}}));
  EXPECT_EQ(values, (ParamValues{{"flag", "true"}, {"name", "a/../b?x"}}));

  MethodDef method;
  method.positional = {"id"};
  EXPECT_EQ(fill_path("/api/w/{id}/{name}/{id}", method, {{"id", "1 2"}, {"name", "a/../b?x"}}),
            "/api/w/1%202/a%2F..%2Fb%3Fx/1%202");
  EXPECT_EQ(fill_path("/api/w/{other}", method, {}), "/api/w/{other}");
}

TEST(ApiCommandTest, GatesBeforeSending) {
  testkit::TempDir dir;
  config::LocationContext ctx{config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}),
                              std::nullopt, std::nullopt};
  MethodDef method;
  method.http_method = "DELETE";
  method.path = "/api/keys/{id}/{token}";
  method.auth = "bearer";
  method.confirm = true;
  method.positional = {"id"};
  method.params["token"] = param_of_type("string");
  method.params["token"].sensitive = true;
  std::string err, out;
  std::vector<std::optional<std::string>> lines;
  ApiCommandIo io;
  io.err = [&](std::string_view t) { err += t; };
  io.out = [&](std::string_view t) { out += t; };
  io.read_line = [&]() -> Result<std::optional<std::string>> {
    auto line = lines.front();
    lines.erase(lines.begin());
    return line;
  };
  io.render = [](const json&, const std::vector<std::string>&) { FAIL() << "nothing is sent"; };
  const ParamValues values = {{"id", "7"}, {"token", "s3cret"}};

  // The dry run asks nothing, needs no session and never shows a secret value.
  ASSERT_TRUE(run_api_command(method, values, ApiRun{"http://h", true}, ctx, io));
  EXPECT_EQ(err, "DRY RUN: DELETE http://h/api/keys/7/(hidden)\n");

  for (std::optional<std::string> answer :
       {std::optional<std::string>("yes"), std::optional<std::string>(""),
        std::optional<std::string>("n"), std::optional<std::string>()}) {
    err.clear();
    out.clear();
    lines = {answer};
    ASSERT_TRUE(run_api_command(method, values, ApiRun{"http://h", false}, ctx, io));
    EXPECT_EQ(err, "Are you sure? (y/N) ");
    EXPECT_EQ(out, "Cancelled.\n");
  }
  // " Y\r" goes on, to the session check.
  lines = {std::optional<std::string>(" Y\r")};
  auto refused = run_api_command(method, values, ApiRun{"http://h", false}, ctx, io);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not logged in. Run `tarnbeck login` first.");
}

TEST(ApiCommandTest, TypedWordsFillThePathOfTheMatchedMethod) {
  auto read = codec::read<DiscoverySchema>(R"({"version": "1", "generatedAt": "g", "resources": {
    "widgets": {"description": "W", "methods": {
      "get": {"httpMethod": "GET", "path": "/api/widgets/{id}", "description": "g", "auth": "none",
              "positional": ["id"]},
      "flip": {"httpMethod": "POST", "path": "/api/widgets/{id}/{on}", "description": "f",
               "auth": "none", "positional": ["id", "on"],
               "params": {"on": {"type": "boolean"}}}},
      "subresources": {"parts": {"parentParam": "widgetId", "methods": {
        "list": {"httpMethod": "GET", "path": "/api/widgets/{widgetId}/parts",
                 "description": "l", "auth": "none"}}}}}}})");
  ASSERT_TRUE(read) << read.error().message;
  testkit::TempDir dir;
  config::LocationContext ctx{config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}),
                              std::nullopt, std::nullopt};
  std::string err;
  ApiCommandIo io;
  io.err = [&](std::string_view t) { err += t; };
  io.out = [](std::string_view) {};
  io.read_line = []() -> Result<std::optional<std::string>> { return std::nullopt; };
  io.render = [](const json&, const std::vector<std::string>&) {};
  // A positional without a parameter entry, or one whose parameter is a switch, still fills its
  // placeholder with the word typed; a nested group's parent value fills its own.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"widgets", "get", "w-7"}, "DRY RUN: GET http://h/api/widgets/w-7\n"},
      {{"widgets", "flip", "w-7", "yes"}, "DRY RUN: POST http://h/api/widgets/w-7/yes\n"},
      {{"widgets", "parts", "w-8", "list"}, "DRY RUN: GET http://h/api/widgets/w-8/parts\n"},
  };
  for (const auto& [args, want] : rows) {
    auto parsed = parse_command_line(args, &*read, config::env_from_map({}));
    ASSERT_TRUE(std::holds_alternative<ParsedLine>(parsed)) << args[1];
    err.clear();
    ASSERT_TRUE(
        run_schema_command(*read, std::get<ParsedLine>(parsed), ApiRun{"http://h", true}, ctx, io));
    EXPECT_EQ(err, want);
  }
}

TEST(EndpointRpcTest, BrowseAnswers) {
  struct Row {
    json answer;
    std::string error;  // empty: success
    std::size_t entries = 0;
  };
  const Row rows[] = {
      {json{{"success", false}, {"error", "Failed to parse response"}}, "Browse returned no data"},
      {json{{"data", nullptr}}, "Browse returned no file list"},
      {json{{"data", {{"success", false}, {"error", "no share"}}}}, "no share"},
      {json{{"data", {{"success", false}}}}, "Unknown browse error"},
      {json{{"data", {{"success", "false"}, {"files", json::array()}}}}, "", 0},
      {json{{"data",
             {{"files",
               {{{"size", 1}},
                {{"name", 5}},
                {{"name", "a"}, {"size", -1}},
                {{"name", "b"}, {"type", "folder"}, {"size", 1.5}},
                {{"name", "c"}, {"type", "symlink"}, {"size", 7}}}}}}},
       "", 3},
  };
  for (const auto& row : rows) {
    auto entries = entries_of_browse_answer(row.answer);
    if (!row.error.empty()) {
      ASSERT_FALSE(entries) << row.answer;
      EXPECT_EQ(entries.error().message, row.error);
    } else {
      ASSERT_TRUE(entries) << row.answer;
      EXPECT_EQ(entries->size(), row.entries);
    }
  }
  auto listed = *entries_of_browse_answer(rows[5].answer);
  EXPECT_EQ(listed[0], (RemoteFileEntry{"a", false, std::nullopt}));
  EXPECT_EQ(listed[1], (RemoteFileEntry{"b", true, std::nullopt}));
  EXPECT_EQ(listed[2], (RemoteFileEntry{"c", false, 7}));
}

}  // namespace
}  // namespace tarnbeck::cli
