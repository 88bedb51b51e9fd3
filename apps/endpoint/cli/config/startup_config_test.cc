#include "apps/endpoint/cli/config/startup_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/endpoint_config.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StartupConfigTest, ReadsTheProgramsKeysOrNothing) {
  testkit::TempDir dir;
  struct Row {
    std::string name;
    std::string text;
    std::optional<std::string> api_url;
  };
  const Row rows[] = {
      {"plain", "api_url = \"http://a\"\nweb_port = 1\n[shares]\nx = 1\n", "http://a"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "api_url = \"http://b\"\n",
       "http://b"},
      {"no key", "endpoint_name = \"n\"\n", std::nullopt},
      {"agent key of another type", "web_port = \"x\"\napi_url = \"http://c\"\n", "http://c"},
      {"own key not a string", "api_url = \"http://d\"\nuser_token = 5\n", std::nullopt},
      {"api_url not a string", "api_url = 1\n", std::nullopt},
      {"not toml", "api_url = \n", std::nullopt},
      {"not utf-8", "api_url = \"http://e\"\n# \xFF\n", std::nullopt},
      {"legacy token key is not ours", "token = 5\napi_url = \"http://f\"\n", "http://f"},
  };
  for (const auto& row : rows) {
    const fs::path path = dir / row.name / "config.toml";
    write(path, row.text);
    EXPECT_EQ(load_startup_config(path).api_url, row.api_url) << row.name;
  }
  EXPECT_EQ(load_startup_config(dir / "missing" / "config.toml"), StartupConfig{});
  // A directory in place of the file cannot be read.
  fs::create_directories(dir / "dir" / "config.toml");
  EXPECT_EQ(load_startup_config(dir / "dir" / "config.toml"), StartupConfig{});
}

TEST(StartupConfigTest, ApiUrlChoice) {
  struct Row {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> configured;
    std::string want;
  };
  const std::string builtin = config::kBuiltinApiUrl;
  const Row rows[] = {
      {"nothing", std::nullopt, std::nullopt, builtin},
      {"env trimmed", "  http://env:8080 \t", "http://cfg", "http://env:8080"},
      {"env blanks fall through", "   ", "http://cfg", "http://cfg"},
      {"env empty falls through", "", std::nullopt, builtin},
      {"env not text falls through", "\xFF", "http://cfg", "http://cfg"},
      {"configured untrimmed", std::nullopt, " http://cfg ", " http://cfg "},
      {"placeholder", std::nullopt, "https://__TARNBECK_API_HOST__/", builtin},
      {"configured empty", std::nullopt, "", ""},
  };
  for (const auto& row : rows) {
    Vars vars;
    if (row.env) vars["TARNBECK_API_URL"] = *row.env;
    StartupConfig config{row.configured};
    EXPECT_EQ(resolve_api_base_url(config, config::env_from_map(vars)), row.want) << row.name;
  }
  EXPECT_EQ(config_api_base_url(StartupConfig{"http://cfg"}), "http://cfg");
  EXPECT_EQ(config_api_base_url(StartupConfig{"x__TARNBECK_API_HOST__"}), builtin);
}

TEST(StartupConfigTest, StartupReadsTheConfigurationThenChoosesTheUrl) {
  testkit::TempDir dir;
  const std::string builtin = config::kBuiltinApiUrl;
  struct Row {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> env;
    std::optional<std::string> want_configured;
    std::string want_url;
  };
  const Row rows[] = {
      {"no file", std::nullopt, std::nullopt, std::nullopt, builtin},
      {"configured", "api_url = \"http://cfg\"\n", std::nullopt, "http://cfg", "http://cfg"},
      {"environment wins", "api_url = \"http://cfg\"\n", " http://env ", "http://cfg",
       "http://env"},
      {"unreadable file reads as empty", "api_url = \n", std::nullopt, std::nullopt, builtin},
  };
  for (const auto& row : rows) {
    Vars vars = {{"TARNBECK_CONFIG_DIR", (dir / row.name).string()}};
    if (row.env) vars["TARNBECK_API_URL"] = *row.env;
    const config::LocationContext ctx{config::env_from_map(std::move(vars)), std::nullopt,
                                      std::nullopt};
    if (row.file) write(config::config_path(ctx), *row.file);
    const StartupConfigAndApiUrl startup = startup_config_and_api_url(ctx);
    EXPECT_EQ(startup.config.api_url, row.want_configured) << row.name;
    EXPECT_EQ(startup.api_url, row.want_url) << row.name;
  }
}

TEST(StartupConfigTest, ApiEnvironmentLabel) {
  const std::string builtin = config::kBuiltinApiUrl;
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080", "Local development"},
      {"http://localhost/api", "Local development"},
      {"http://localhost:9090", "Local development"},
      {"http://[::1]:9/", "Local development"},
      {"http://[::1]:9090/api/x", "Local development"},
      {"http://[::1]", "Local development"},
      // Without a scheme the whole text is the host, less its port.
      {"localhost:9090", "Local development"},
      {"localhost:9090/api", "Local development"},
      // Only those three spellings are this machine.
      {"http://127.0.0.2:8080", "127.0.0.2"},
      {"http://LOCALHOST:8080", "LOCALHOST"},
      {builtin, "Production"},
      {builtin + "/api", "Production"},
      {std::string(kStagingApiUrl) + "/api", "Staging"},
      {"https://api.example.org:8443/v1", "api.example.org"},
      // Not a port: kept whole.
      {"https://host.example:abc/x", "host.example:abc"},
      {"https://host.example:", "host.example:"},
      {"https://", ""},
      // A user name and password or a query never reach the screen.
      {"https://user:secret@api.example.org/x", "api.example.org"},
      {"https://api.example.org?key=secret", "api.example.org"},
  };
  for (const auto& [url, label] : cases) EXPECT_EQ(api_environment_label(url), label) << url;
}

}  // namespace
}  // namespace tarnbeck::cli
