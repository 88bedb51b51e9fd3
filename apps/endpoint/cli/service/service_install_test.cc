#include "apps/endpoint/cli/service/service_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(ServiceUnitTest, CommandWordsAreQuotedSoSystemdReadsThemBack) {
  struct Row {
    std::string arg;
    std::string word;
  };
  const Row rows[] = {
      {"/usr/bin/tarnbeck", "/usr/bin/tarnbeck"},
      {"/opt/Tarn Beck/tarnbeck", "\"/opt/Tarn Beck/tarnbeck\""},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
      {"/opt/100%/$HOME/t", "/opt/100%%/$$HOME/t"},
      {"/opt/x;y", "\"/opt/x;y\""},
      {"/opt/it's", "\"/opt/it's\""},
  };
  for (const Row& row : rows) {
    auto word = unit_command_word(row.arg);
    ASSERT_TRUE(word) << row.arg;
    EXPECT_EQ(*word, row.word);
  }
  for (const char* bad : {"/opt/a\nb", "/opt/a\tb", ""}) {
    auto word = unit_command_word(bad);
    if (std::string_view(bad).empty()) {
      EXPECT_TRUE(word && *word == "\"\"");
    } else {
      EXPECT_FALSE(word) << bad;
    }
  }
}

TEST(ServiceUnitTest, UnitRunsTheMachineServiceWithItsStopAndRestartSettings) {
  auto text = service_unit_text("/opt/tarn beck/tarnbeck", "/var/lib/tarnbeck");
  ASSERT_TRUE(text);
  for (const char* line : {"\n[Unit]\n", "\nDescription=TarnBeck Agent\n", "\n[Service]\n",
                           "\nExecStart=\"/opt/tarn beck/tarnbeck\" service run --machine\n",
                           "\nWorkingDirectory=/var/lib/tarnbeck\n", "\nKillMode=mixed\n",
                           "\nTimeoutStopSec=360\n", "\nRestart=on-failure\n", "\nRestartSec=10\n",
                           "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text->find("User="), std::string::npos);  // root
}

TEST(ServiceUnitTest, WorkingDirectoryIsWrittenSoSystemdReadsItBack) {
  struct Row {
    const char* dir;
    const char* value;  // nullptr: refused
  };
  const Row rows[] = {
      {"/var/lib/tarnbeck", "/var/lib/tarnbeck"},
      {"/srv/Tarn Beck/state", "/srv/Tarn Beck/state"},
      {"/srv/100%/x", "/srv/100%%/x"},
      {"relative/dir", nullptr},
      {"", nullptr},
      {"/srv/a\nb", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    auto value = unit_path_value(row.dir);
    if (!row.value) {
      EXPECT_FALSE(value);
      EXPECT_FALSE(service_unit_text("/usr/bin/tarnbeck", row.dir));
      continue;
    }
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, row.value);
  }
}

TEST(ServiceUnitTest, UnitDirectoryIsASetting) {
  const config::LocationContext plain{config::env_from_map({}), std::nullopt, std::nullopt};
  EXPECT_EQ(systemd_unit_path(plain), fs::path("/etc/systemd/system/TarnBeckAgent.service"));
  const config::LocationContext empty{config::env_from_map({{"TARNBECK_SYSTEMD_UNIT_DIR", ""}}),
                                      std::nullopt, std::nullopt};
  EXPECT_EQ(systemd_unit_dir(empty), fs::path("/etc/systemd/system"));
  const auto moved = with_env_value(plain, "TARNBECK_SYSTEMD_UNIT_DIR", "/tmp/units");
  EXPECT_EQ(systemd_unit_path(moved), fs::path("/tmp/units/TarnBeckAgent.service"));
  EXPECT_EQ(config::env_text(moved.env, "HOME"), std::nullopt);
}

// The "Agent:" address `service install` prints is where the service's agent listens: its
// machine file's web_port, else 9090. The installing shell's own settings never reach the
// service, so they must not change the address.
TEST(ServiceUnitTest, AgentPortIsTheServiceAgentsPort) {
  struct Row {
    const char* machine_file;  // none: no machine config.toml
    Vars installer;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"web_port = 9191\n", {}, 9191},
      {"web_port = 9191\n", {{"TARNBECK_WEB_PORT", "9292"}}, 9191},
      {"# no port\n", {{"TARNBECK_WEB_PORT", "9292"}}, 9090},
      {nullptr, {{"TARNBECK_WEB_PORT", "9292"}}, 9090},
      {"web_port = 9191\n", {{"TARNBECK_CONFIG_DIR", "<user>"}}, 9191},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine_file ? row.machine_file : "(no machine file)");
    testkit::TempDir dir;
    const fs::path machine = dir.path() / "tarnbeck";
    fs::create_directories(machine);
    if (row.machine_file) std::ofstream(machine / "config.toml") << row.machine_file;
    const fs::path user = dir.path() / "user";
    fs::create_directories(user);
    std::ofstream(user / "config.toml") << "web_port = 9393\n";
    Vars vars = {{"ProgramData", dir.path().string()}};
    for (const auto& [name, value] : row.installer) {
      vars[name] = value == "<user>" ? user.string() : value;
    }
    const config::LocationContext ctx{config::env_from_map(std::move(vars)), std::nullopt,
                                      std::nullopt};
    EXPECT_EQ(service_agent_web_port(ctx), row.port);
  }
}

TEST(ServiceUnitTest, RemovingWithoutAUnitSaysSoAndSucceeds) {
  testkit::TempDir dir;
  const config::LocationContext ctx{
      config::env_from_map({{"TARNBECK_SYSTEMD_UNIT_DIR", dir.path().string()}}), std::nullopt,
      std::nullopt};
  std::string err;
  ASSERT_TRUE(uninstall_service(ctx, [&](std::string_view s) { err += s; }));
  EXPECT_EQ(err, "No TarnBeckAgent service installed.\n");
}

}  // namespace
}  // namespace tarnbeck::cli
