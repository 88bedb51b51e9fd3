#include "apps/endpoint/cli/commands/completions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

// Every command the program shows, the hidden `_complete` left out.
const char kBuiltins[] =
    "agent checksum completions config cp discovery doctor epk gui help link login logout ls mv "
    "pair restart rm run service status sync uninstall unpair update version watch whoami";

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Completions, TopLevelNamesSortedWithSchemaResources) {
  EXPECT_EQ(joined(top_level_command_names(nullptr)), kBuiltins);
  DiscoverySchema schema;
  schema.resources = {{"sync", ResourceDef{}}, {"shares", ResourceDef{}}};
  EXPECT_EQ(joined(top_level_command_names(&schema)),
            "agent checksum completions config cp discovery doctor epk gui help link login logout "
            "ls mv pair restart rm run service shares status sync sync uninstall unpair update "
            "version watch whoami");
}

TEST(Completions, ScriptsPerShellAndArgumentErrors) {
  EXPECT_EQ(completion_script(std::nullopt, nullptr).error().message, "Missing shell argument");
  EXPECT_EQ(completion_script("Bash", nullptr).error().message, "Unsupported shell: Bash");
  const std::string bash = completion_script("bash", nullptr).value();
  EXPECT_TRUE(bash.starts_with("# tarnbeck bash completion (dynamic from discovery schema)\n"));
  EXPECT_NE(bash.find("mapfile -t completions"), std::string::npos);
  EXPECT_EQ(bash.find("compgen"), std::string::npos);
  EXPECT_TRUE(bash.ends_with("complete -F _tarnbeck tarnbeck\n"));
  const std::string fish = completion_script("fish", nullptr).value();
  EXPECT_NE(fish.find("complete -c tarnbeck -n '__fish_use_subcommand' -a '(__tarnbeck_commands)'"),
            std::string::npos);
  // A schema name with quotes cannot break out of its quoting.
  DiscoverySchema schema;
  schema.resources = {{"a'b\\c", ResourceDef{}}};
  EXPECT_NE(completion_script("bash", &schema).value().find("'a'\\''b\\c'"), std::string::npos);
  EXPECT_NE(completion_script("fish", &schema).value().find(" 'a\\'b\\\\c'"), std::string::npos);
  EXPECT_NE(completion_script("zsh", &schema).value().find("'a'\\''b\\\\c'"), std::string::npos);
}

// Each shell loads the script made for command names that run a command wherever a shell
// evaluates them, and completes the first word: every name comes back as it is and nothing runs.
TEST(Completions, NoShellRunsACommandName) {
  testkit::TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::vector<std::string> hostile = {"(echo>" + marker + ")", "$(echo>" + marker + ")",
                                            "`echo>" + marker + "`", "x'$(echo>" + marker + ")'"};
  DiscoverySchema schema;
  for (const auto& name : hostile) schema.resources[name] = ResourceDef{};
  struct Shell {
    const char* name;
    const char* run;     // the command that runs the driver file
    std::string driver;  // run after the script is loaded
  };
  const Shell shells[] = {
      {"bash", "bash --norc --noprofile",
       "COMP_LINE='tarnbeck '; COMP_POINT=9; COMP_WORDS=(tarnbeck ''); COMP_CWORD=1\n"
       "_tarnbeck\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n"},
      // The script ends by calling its function, which lists the names through _describe.
      {"zsh", "zsh -f", ""},
      {"fish", "fish --no-config", "complete -C 'tarnbeck '\n"},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.name);
    const std::string which = std::string("command -v ") + shell.name + " >/dev/null 2>&1";
    if (std::system(which.c_str()) != 0) {
      ADD_FAILURE() << shell.name << " is not installed";
      continue;
    }
    const std::string script = completion_script(shell.name, &schema).value();
    const fs::path driver = dir / (std::string(shell.name) + "-driver");
    std::string text = script + "\n" + shell.driver;
    if (std::string_view(shell.name) == "zsh") {
      text = "_describe() { print -rl -- \"${(@P)2}\"; }\nCURRENT=2\n" + script;
    }
    ASSERT_TRUE(platform::write_file_atomically(driver, text, 0600));
    const fs::path out = dir / (std::string(shell.name) + "-out");
    const std::string command =
        std::string(shell.run) + " '" + driver.string() + "' >'" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string shown = platform::read_file(out).value_or("");
    EXPECT_FALSE(fs::exists(marker)) << shown;
    for (const auto& name : hostile) {
      EXPECT_NE(shown.find(name + "\n"), std::string::npos) << name << " in\n" << shown;
    }
    fs::remove(marker);
  }
}

TEST(Completions, CacheWriteAndRead) {
  testkit::TempDir dir;
  EXPECT_TRUE(load_completion_cache(dir.path()).empty());
  auto endpoints = nlohmann::json::parse(
      R"([{"name":"boxa","id":"e1"},{"name":"noid"},{"name":"boxb","id":"e2"}])");
  auto shares = nlohmann::json::parse(
      R"([{"endpointId":"e1","name":"Photos"},{"endpointId":"e1","name":"Photos"},)"
      R"({"endpointId":"e9","name":"lost"},{"endpointId":"e2","name":7},)"
      R"({"endpointId":"e2","name":"Inbox"}])");
  save_completion_cache(dir.path(), endpoints, shares);
  EXPECT_EQ(platform::read_file(dir / kCompletionCacheName).value(),
            R"([{"name":"boxa","shares":["Photos","Photos"]},{"name":"boxb","shares":["Inbox"]}])");
  EXPECT_EQ(load_completion_cache(dir.path()).size(), 2u);
  save_completion_cache(dir.path(), endpoints, std::nullopt);
  EXPECT_EQ(platform::read_file(dir / kCompletionCacheName).value(),
            R"([{"name":"boxa","shares":[]},{"name":"boxb","shares":[]}])");
  std::ofstream(dir / kCompletionCacheName) << "{}";
  EXPECT_TRUE(load_completion_cache(dir.path()).empty());
}

TEST(Completions, CandidatesForTheLastWord) {
  testkit::TempDir dir;
  const DaemonClient no_agent(dir / "none.sock");
  const auto cache =
      nlohmann::json::parse(R"([{"name":"boxa","shares":["Photos","Music"]},)"
                            R"({"name":"boxb","shares":["Photos","Inbox"]},{"name":5},)"
                            R"({"name":"bad","shares":"x"}])")
          .get<std::vector<nlohmann::json>>();
  DiscoverySchema schema;
  ResourceDef shares;
  shares.methods = {{"list", MethodDef{}}, {"get", MethodDef{}}};
  shares.subresources = {{"members", SubresourceDef{std::nullopt, "id", {{"add", MethodDef{}}}}}};
  schema.resources = {{"shares", shares}};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {":Pho", ":Photos/"},
      {"cp :", ":Photos/ :Music/ :Inbox/"},
      {"cp box", "boxa: boxb:"},
      {"cp boxb:", "boxb:Photos/ boxb:Inbox/"},
      {"cp boxb:In", "boxb:Inbox/"},
      {"cp nobox:", ""},
      {"cp C:x", ""},
      {"cp -r", "-r"},
      {"cp a/b", ""},
      {"cp boxb:Inbox/", ""},  // no agent to list it
      {"s", "service sync status shares"},
      // The built-in names in the order of the help, then the schema's resources.
      {"",
       "login pair unpair logout whoami config discovery version doctor epk update agent gui "
       "uninstall restart service run checksum rm watch cp mv ls link sync status completions "
       "help shares"},
      // Below a built-in command: its subcommands, its options, and endpoint and share names
      // where it takes arguments.
      {"link ", "list publish status delete help"},
      {"link p", "publish"},
      {"link publish box", "boxa: boxb:"},
      {"link publish --no", "--no-wait"},
      {"sync create --o", "--output --org-id"},
      {"--json sync cr", "create"},
      {"rm boxa:", "boxa:Photos/ boxa:Music/"},
      {"checksum :Mu", ":Music/"},
      {"watch --j", "--json"},
      {"epk ", "status accept reset decline sign-request sign-task help"},
      {"config ", "show set get path set-context get-context unset-context help"},
      {"ls boxa:Photos/ -W", "-W"},
      {"shares ", "get list members"},  // methods in name order, then subresources
      {"shares g", "get"},
      {"shares members ", "add"},
      {"shares nothing ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(complete_words(c.text, &schema, cache, no_agent)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarnbeck::cli
