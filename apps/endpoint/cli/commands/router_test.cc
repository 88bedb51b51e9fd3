#include "apps/endpoint/cli/commands/router.h"

#include <gtest/gtest.h>

#include "apps/endpoint/cli/commands/update_notice.h"

namespace tarnbeck::cli {
namespace {

TEST(RouterTest, ExitCodeForMessage) {
  struct Row {
    std::string message;
    int code;
  };
  const Row rows[] = {
      {"Not logged in. Run `tarnbeck login`.", 2},
      {"This machine is not paired", 2},
      {"Not signed in (or session expired). Run `tarnbeck login`.", 2},
      {"API error (401): Unauthorized", 2},
      {"Session expired", 2},
      {"anything that mentions login", 2},
      {"session expired", 1},
      {"Not Paired", 1},
      {"Failed to reach the cloud", 1},
      {"cp: not available in this build", 1},
      {"", 1},
  };
  for (const auto& row : rows)
    EXPECT_EQ(exit_code_for_message(row.message), row.code) << row.message;
}

TEST(RouterTest, OutputFormat) {
  struct Row {
    GlobalOptions globals;
    bool terminal;
    std::string want;
  };
  auto with = [](std::string output, bool json) {
    GlobalOptions g;
    g.output = std::move(output);
    g.json = json;
    return g;
  };
  const Row rows[] = {
      {with("auto", false), true, "table"},   {with("auto", false), false, "json"},
      {with("table", false), false, "table"}, {with("json", false), true, "json"},
      {with("table", true), true, "json"},    {with("auto", true), true, "json"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(choose_output_format(row.globals, row.terminal), row.want)
        << row.globals.output << row.globals.json << row.terminal;
  }
}

TEST(RouterTest, LogFilter) {
  struct Row {
    std::size_t verbose;
    bool quiet;
    std::optional<std::string> env;
    std::string want;
  };
  const Row rows[] = {
      {0, false, std::nullopt, "tarnbeck=info"},
      {1, false, "trace", "tarnbeck=info"},
      {2, false, std::nullopt, "tarnbeck=debug"},
      {3, false, std::nullopt, "tarnbeck=trace"},
      {7, false, std::nullopt, "tarnbeck=trace"},
      {3, true, std::nullopt, "error"},
      {0, true, "debug", "error"},
      {0, false, "tarnbeck=debug,hyper=warn", "tarnbeck=debug,hyper=warn"},
      {0, false, "not a [filter", "tarnbeck=info"},
      {0, false, "", "tarnbeck=info"},
  };
  for (const auto& row : rows) {
    GlobalOptions g;
    g.verbose = row.verbose;
    g.quiet = row.quiet;
    std::map<std::string, std::string, std::less<>> vars;
    if (row.env) vars["TARNBECK_LOG"] = *row.env;
    EXPECT_EQ(choose_log_filter(g, config::env_from_map(vars)), row.want)
        << row.verbose << row.quiet << row.env.value_or("-");
  }
}

TEST(RouterTest, UpdateNoticeConditions) {
  auto line = [](std::vector<std::string> path, bool json = false, bool quiet = false) {
    ParsedLine l;
    for (auto& name : path) l.path.push_back(CommandMatch{name, {}, {}});
    l.globals.json = json;
    l.globals.quiet = quiet;
    return l;
  };
  EXPECT_TRUE(update_notice_wanted(line({"cp"}), true));
  EXPECT_TRUE(update_notice_wanted(line({"sync", "list"}), true));
  EXPECT_FALSE(update_notice_wanted(line({"cp"}), false));
  EXPECT_FALSE(update_notice_wanted(line({"cp"}, true), true));
  EXPECT_FALSE(update_notice_wanted(line({"cp"}, false, true), true));
  for (const char* quiet_command : {"help", "version", "_complete", "completions"}) {
    EXPECT_FALSE(update_notice_wanted(line({quiet_command}), true)) << quiet_command;
  }
  EXPECT_FALSE(update_notice_wanted(line({}), true));
  ParsedLine unknown;
  unknown.unknown = {"endpoint", "list"};
  EXPECT_TRUE(update_notice_wanted(unknown, true));
}

TEST(RouterTest, RunApiUrl) {
  GlobalOptions from_env;
  from_env.api_url = "  http://env  ";
  EXPECT_EQ(run_api_url(from_env, "http://env"), "http://env");
  GlobalOptions blank_env;
  blank_env.api_url = "   ";
  EXPECT_EQ(run_api_url(blank_env, "http://configured"), "http://configured");
  GlobalOptions given;
  given.api_url = "http://cli";
  given.api_url_given = true;
  EXPECT_EQ(run_api_url(given, "http://env"), "http://cli");
  EXPECT_EQ(run_api_url(GlobalOptions{}, "http://startup"), "http://startup");
}

TEST(RouterTest, UrlForLog) {
  EXPECT_EQ(url_for_log("http://127.0.0.1:8080/api"), "http://127.0.0.1:8080/api");
  EXPECT_EQ(url_for_log("https://user:pw@h.example/x"), "https://<redacted>@h.example/x");
  EXPECT_EQ(url_for_log("https://h.example/x?key=secret"), "https://h.example/x?<redacted>");
  EXPECT_EQ(url_for_log("https://h.example/a@b"), "https://h.example/a@b");
}

TEST(UpdateNoticeTest, HintFromStatusAnswer) {
  struct Row {
    std::string body;
    std::optional<std::string> hint;
  };
  const Row rows[] = {
      {R"({"data": {"update_hint": "abc123abc123"}})", "abc123abc123"},
      {R"({"data": {"update_hint": null}})", std::nullopt},
      {R"({"data": {"update_hint": 5}})", std::nullopt},
      {R"({"data": {}})", std::nullopt},
      {R"({"data": "x"})", std::nullopt},
      {R"({"update_hint": "abc"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"data\": {\"update_hint\": \"abc\"}}\n\n", "abc"},
      // A member named twice makes the answer unreadable, whichever value comes last.
      {R"({"data": {"update_hint": "abc", "update_hint": "def"}})", std::nullopt},
      {R"({"data": {}, "data": {"update_hint": "def"}})", std::nullopt},
      {R"({"data": {"update_hint": "abc"}} {"data": {}})", std::nullopt},
      {R"({"data": ["abc"]})", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(update_hint_from_status(row.body), row.hint) << row.body;
  EXPECT_TRUE(hint_names_newer_build("abc", "def"));
  EXPECT_FALSE(hint_names_newer_build("def", "def"));
  EXPECT_FALSE(hint_names_newer_build(std::nullopt, "def"));
}

}  // namespace
}  // namespace tarnbeck::cli
