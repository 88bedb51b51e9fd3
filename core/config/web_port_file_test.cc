#include "core/config/web_port_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {

namespace fs = std::filesystem;

TEST(WebPortFileTest, PublishedForEveryoneToReadAndReadBack) {
  testkit::TempDir dir;
  EXPECT_EQ(read_published_web_port(dir.path()).error().code, Errc::kNotFound);
  ASSERT_TRUE(publish_web_port(dir.path(), 9090));
  const fs::path path = dir.path() / "web-port";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "9090\n");
  auto port = read_published_web_port(dir.path());
  ASSERT_TRUE(port) << port.error().to_string();
  EXPECT_EQ(*port, 9090);
  // A new port replaces the old one.
  ASSERT_TRUE(publish_web_port(dir.path(), 65535));
  EXPECT_EQ(*read_published_web_port(dir.path()), 65535);
}

TEST(WebPortFileTest, AnythingButOnePortIsRefused) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "web-port";
  for (const char* text : {"", "0", "65536", "-1", "+80", "80x", "8 0", "port = 80", "0x50"}) {
    std::ofstream(path, std::ios::trunc) << text;
    auto port = read_published_web_port(dir.path());
    ASSERT_FALSE(port) << text;
    EXPECT_EQ(port.error().code, Errc::kCorrupt) << text;
  }
  std::ofstream(path, std::ios::trunc) << " 8080 \r\n";
  EXPECT_EQ(*read_published_web_port(dir.path()), 8080);
}

// Every program asks agent_web_port; each case is a layout of files and variables, and the
// answer must be the port the agent itself listens on (its own "config.toml" read with its
// own defaults).
TEST(AgentWebPortTest, ThePortTheAgentListensOn) {
  testkit::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path xdg = dir / "xdg";
  const fs::path machine = dir / "pd" / "tarnbeck";
  const fs::path subst = dir / "subst";
  const fs::path user_file = xdg / "tarnbeck" / "config.toml";
  const fs::path subst_file = subst / ".config" / "tarnbeck" / "config.toml";
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    std::vector<std::pair<fs::path, std::string>> files;
    Vars vars;
    std::uint16_t want;
  };
  const std::string paired = "endpoint_token = \"t\"\n";
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, 9090},
      {"nothing, the variable", {}, {{"TARNBECK_WEB_PORT", "8181"}}, 8181},
      {"the file's port wins over the variable",
       {{user_file, "web_port = 7000\n"}},
       {{"TARNBECK_WEB_PORT", "8181"}},
       7000},
      // The agent fills an absent key from the variable; so does every reader.
      {"file without the key",
       {{user_file, "api_url = \"x\"\n"}},
       {{"TARNBECK_WEB_PORT", "8181"}},
       8181},
      {"broken file", {{user_file, "web_port = \n"}}, {{"TARNBECK_WEB_PORT", "8182"}}, 8182},
      // A substitute home: the agent's file is V/.config/tarnbeck/config.toml, never V/config.toml.
      {"substitute home",
       {{subst_file, "web_port = 7100\n"},
        {subst / "config.toml", "web_port = 1\n"},
        {user_file, "web_port = 2\n"}},
       {{"TARNBECK_CONFIG_DIR", subst.string()}, {"TARNBECK_WEB_PORT", "8181"}},
       7100},
      {"substitute home without a file",
       {{user_file, "web_port = 2\n"}},
       {{"TARNBECK_CONFIG_DIR", subst.string()}, {"TARNBECK_WEB_PORT", "8183"}},
       8183},
      {"machine mode",
       {{machine / "config.toml", "web_port = 7200\n"}, {user_file, "web_port = 2\n"}},
       {{"TARNBECK_MACHINE_MODE", "1"}},
       7200},
      // An unpaired user borrows the paired machine configuration, as the agent does.
      {"borrowed machine configuration",
       {{machine / "config.toml", paired + "web_port = 7300\n"}, {user_file, "web_port = 2\n"}},
       {},
       7300},
      // The machine's agent published its port and this user's own agent is not paired (a
      // signed-in command line keeps its own keys in the user's file): the machine's port.
      {"machine agent's published port", {{machine / "web-port", "7400\n"}}, {}, 7400},
      {"machine agent's port over an unpaired user file",
       {{machine / "web-port", "7400\n"}, {user_file, "user_token = \"u\"\nweb_port = 2\n"}},
       {},
       7400},
      {"a paired user's own agent before the machine's port",
       {{machine / "web-port", "7400\n"}, {user_file, paired + "web_port = 7001\n"}},
       {},
       7001},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path());
    fs::create_directories(home);
    for (const auto& [path, text] : c.files) {
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(platform::write_file_atomically(path, text, 0600)) << c.name;
    }
    Vars vars = c.vars;
    vars.try_emplace("XDG_CONFIG_HOME", xdg.string());
    vars.try_emplace("ProgramData", (dir / "pd").string());
    const LocationContext ctx{env_from_map(std::move(vars)), std::nullopt, home};
    EXPECT_EQ(agent_web_port(ctx), c.want) << c.name;
  }
}

TEST(AgentWebPortTest, AnUnreadableConfigurationGivesThePublishedPort) {
  testkit::TempDir dir;
  const fs::path machine = dir / "pd" / "tarnbeck";
  // A directory standing where the file should be reads like a file nobody may open (root
  // included).
  fs::create_directories(machine / "config.toml");
  const LocationContext ctx{env_from_map({{"ProgramData", (dir / "pd").string()},
                                          {"TARNBECK_MACHINE_MODE", "1"},
                                          {"TARNBECK_WEB_PORT", "8080"}}),
                            std::nullopt, dir / "home"};
  EXPECT_EQ(agent_web_port(ctx), 8080);
  ASSERT_TRUE(publish_web_port(machine, 7501));
  EXPECT_EQ(agent_web_port(ctx), 7501);
}

}  // namespace
}  // namespace tarnbeck::config
