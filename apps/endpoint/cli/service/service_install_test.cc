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
  // It wants the socket of its web port and starts after it, but does not need it.
  for (const char* line : {"\nWants=network-online.target TarnBeckAgent.socket\n",
                           "\nAfter=network-online.target TarnBeckAgent.socket\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text->find("Requires="), std::string::npos);
  auto alone = service_unit_text("/usr/bin/tarnbeck", "/var/lib/tarnbeck", false);
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find("\nWants=network-online.target\nAfter=network-online.target\n"),
            std::string::npos);
  EXPECT_EQ(alone->find("socket"), std::string::npos);
}

// The socket listens exactly where the agent does: the supervisor and the agent take a handed
// socket only on the address and port they are configured for.
TEST(ServiceUnitTest, SocketUnitListensOnTheAgentsAddressAndPort) {
  struct Row {
    WebPortAddress address;
    const char* listen;  // nullptr: refused
    bool both = false;   // BindIPv6Only=both
  };
  const Row rows[] = {
      {{"127.0.0.1", 9090}, "ListenStream=127.0.0.1:9090"},
      {{"0.0.0.0", 8443}, "ListenStream=0.0.0.0:8443"},
      {{"::", 9090}, "ListenStream=[::]:9090", true},
      {{"::1", 9191}, "ListenStream=[::1]:9191"},
      {{"fe80::1%lo", 9090}, "ListenStream=[fe80::1%%lo]:9090"},
      {{"127.0.0.1", 0}, nullptr},
      {{"localhost", 9090}, nullptr},
      {{"127.0.0.1\nExecStartPre=/bin/sh", 9090}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address.bind + ":" + std::to_string(row.address.port));
    auto text = socket_unit_text(row.address);
    ASSERT_EQ(text.has_value(), row.listen != nullptr);
    if (!text) continue;
    for (const std::string& line :
         {std::string("\n[Socket]\n"), "\n" + std::string(row.listen) + "\n",
          std::string("\nService=TarnBeckAgent.service\n"),
          std::string("\n[Install]\nWantedBy=sockets.target\n")}) {
      EXPECT_NE(text->find(line), std::string::npos) << line << *text;
    }
    EXPECT_EQ(text->find("\nBindIPv6Only=both\n") != std::string::npos, row.both);
    // Only this account may listen beside it: no port sharing.
    EXPECT_EQ(text->find("ReusePort"), std::string::npos);
  }
}

// The socket's address comes from the machine file as the service's agent reads it, never from
// the installing shell.
TEST(ServiceUnitTest, SocketAddressIsTheServiceAgentsAddress) {
  struct Row {
    const char* machine_file;  // none: no machine config.toml
    Vars installer;
    WebPortAddress address;
  };
  const Row rows[] = {
      {"web_port = 9191\nweb_bind = \"0.0.0.0\"\n", {}, {"0.0.0.0", 9191}},
      {"web_port = 9191\n", {{"TARNBECK_WEB_BIND", "0.0.0.0"}}, {"127.0.0.1", 9191}},
      {"web_bind = \"nas.local\"\n", {}, {"127.0.0.1", 9090}},
      {nullptr, {{"TARNBECK_WEB_PORT", "9292"}}, {"127.0.0.1", 9090}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine_file ? row.machine_file : "(no machine file)");
    testkit::TempDir dir;
    const fs::path machine = dir.path() / "tarnbeck";
    fs::create_directories(machine);
    if (row.machine_file) std::ofstream(machine / "config.toml") << row.machine_file;
    Vars vars = {{"ProgramData", dir.path().string()}};
    for (const auto& [name, value] : row.installer) vars[name] = value;
    const config::LocationContext ctx{config::env_from_map(std::move(vars)), std::nullopt,
                                      std::nullopt};
    const WebPortAddress got = service_agent_web_address(ctx);
    EXPECT_EQ(got.bind, row.address.bind);
    EXPECT_EQ(got.port, row.address.port);
  }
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
