/*
 * Runs the port discovery against a temporary directory that stands for both the machine's and the
 * user's configuration roots. The table tests feed one text or variable at a time, while the
 * others write files in steps and ask again after each, so the order of statements in them
 * matters. Setting the variable to a port that differs from the file's shows which source
 * answered.
 */
#include "apps/endpoint/desktop/web_port.h"

#include <gtest/gtest.h>

#include <map>

#include "core/config/web_port_file.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;

class WebPortTest : public ::testing::Test {
 protected:
  fs::path machine_dir() const { return dir_ / "programdata" / "tarnbeck"; }
  fs::path user_dir() const { return dir_ / "xdg" / "tarnbeck"; }

  // Both roots overwrite entries of the same name in vars, so a test can't point discovery outside
  // the temporary directory by accident.
  config::LocationContext ctx(std::map<std::string, std::string, std::less<>> vars = {}) const {
    vars["ProgramData"] = (dir_ / "programdata").string();
    vars["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
    return config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt,
                                   dir_ / "home"};
  }

  void write(const fs::path& path, const std::string& text) {
    // ASSERT_TRUE returns from this helper alone; after a failed write the calling test is marked
    // failed but runs on.
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file_atomically(path, text, 0600));
  }

  // Each test gets a fixture of its own, so files written by one are not seen by the next.
  testkit::TempDir dir_;
};

TEST_F(WebPortTest, ConfigWebPortReader) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // No port means the text must be refused. Integers count by value: 0x1F90 is 4096 + 3840 + 144 =
  // 8080. A web_port below [tuning] belongs to that table, so the top level has none and 9090
  // results.
  const std::vector<Case> cases = {
      {"web_port = 8123\n", 8123},
      {"api_url = \"x\"\n", 9090},
      {"web_port = 0\n", 0},
      {"web_port = 8_123\n", 8123},
      {"web_port = 0x1F90\n", 8080},
      {"web_port = +65535\n", 65535},
      {"endpoint_name = \"n\"\n[tuning]\nweb_port = 1\n[[shares]]\nname = \"a\"\n", 9090},
      {"web_port = 8200\n[tuning]\nchunk = 4\n", 8200},
      {"web_port = \"8080\"\n", std::nullopt},
      {"web_port = 70000\n", std::nullopt},
      {"web_port = -1\n", std::nullopt},
      {"web_port = 80.0\n", std::nullopt},
      {"web_port = 1\nweb_port = 2\n", std::nullopt},
      {"web_port = \n", std::nullopt},
      {"web_port = 8080\n\xff\xfe = 1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_config_web_port(c.text);
    if (c.port) {
      // Stops here on an error, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.port) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST_F(WebPortTest, MachineFileWinsOverEnvironment) {
  write(machine_dir() / "config.toml", "web_port = 8123\n");
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 8123);
  // A valid file without the key means 9090; the variable is not consulted.
  write(machine_dir() / "config.toml", "api_url = \"http://x\"\n");
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 9090);
}

TEST_F(WebPortTest, PublishedPortBesideAnUnreadableMachineFile) {
  // A directory standing where the file should be reads like a file nobody may open.
  fs::create_directories(machine_dir() / "config.toml");
  // The read fails and no port has been published yet, so the variable decides.
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 8080);
  EXPECT_EQ(discover_agent_web_port(ctx()), 9090);
  // The user's file is not tried once the machine path exists.
  write(user_dir() / "config.toml", "web_port = 8200\n");
  EXPECT_EQ(discover_agent_web_port(ctx()), 9090);
  ASSERT_TRUE(config::publish_web_port(machine_dir(), 8321));
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 8321);
}

TEST_F(WebPortTest, UserFileWhenNoMachineFile) {
  write(user_dir() / "config.toml", "web_port = 8200\n");
  EXPECT_EQ(machine_config_path(ctx()), user_dir() / "config.toml");
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 8200);
  write(user_dir() / "config.toml", "web_port = \"8200\"\n");
  // A string value is an error, not an absent key, so the search goes on to the variable; a file
  // merely lacking the key would have given 9090.
  EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", "8080"}})), 8080);
}

TEST_F(WebPortTest, EnvironmentWithoutAnyFile) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // A plus sign and leading zeros are accepted, while spaces, an empty text and 65536 are refused
  // and give 9090.
  const std::vector<Case> cases = {
      {"8080", 8080},  {"+8080", 8080}, {"008080", 8080}, {"0", 0},      {"65535", 65535},
      {"65536", 9090}, {"-1", 9090},    {"+", 9090},      {"-", 9090},   {"", 9090},
      {" 8080", 9090}, {"8080 ", 9090}, {"80a0", 9090},   {"\xff", 9090}};
  for (const Case& c : cases) {
    EXPECT_EQ(discover_agent_web_port(ctx({{"TARNBECK_WEB_PORT", c.value}})), c.port) << c.value;
  }
  EXPECT_EQ(discover_agent_web_port(ctx()), 9090);
}

}  // namespace
}  // namespace tarnbeck::desktop
