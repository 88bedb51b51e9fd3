#include "apps/endpoint/cli/commands/completions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "core/base/base64.h"
#include "core/crypto/endpoint_keys.h"
#include "platform/files.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

// Every command the program shows, the hidden `_complete` left out.
const char kBuiltins[] =
    "agent checksum completions config cp discovery doctor epk gui help link login logout ls mv "
    "pair restart rm run service status sync uninstall unpair update version watch whoami";

// An automation token whose grant the cloud's signature checks accept.
std::string completion_grant_token() {
  // The fixed seed gives the same key pair on every run. The grant carries the public half and the
  // secret field carries the 32 seed bytes, so a signature made with the token can be checked
  // against its own grant.
  crypto::Key32 seed{};
  seed.fill(5);
  crypto::Ed25519SigningKey key(seed);
  const nlohmann::json grant = {{"orgId", "org-1"},
                                {"agentPublicKey", base64_encode(ByteSpan(key.public_key()))}};
  const std::string seed_text(seed.begin(), seed.end());
  return base64url_encode(
      nlohmann::json{{"grant", grant}, {"agentSecretKey", base64_encode(seed_text)}}.dump());
}

// Joins with one space so that a whole list can be compared as one literal. An empty list gives
// "", and an entry that holds a space, such as "their dir/", cannot be told from two entries.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Completions, TopLevelNamesSortedWithSchemaResources) {
  // A null schema is a valid input and leaves the built-in names by themselves.
  EXPECT_EQ(joined(top_level_command_names(nullptr)), kBuiltins);
  DiscoverySchema schema;
  // "sync" is both a built-in and a resource here. The expected list holds it twice, so the merge
  // sorts but does not drop duplicates, and "shares" lands between "service" and "status".
  schema.resources = {{"sync", ResourceDef{}}, {"shares", ResourceDef{}}};
  EXPECT_EQ(joined(top_level_command_names(&schema)),
            "agent checksum completions config cp discovery doctor epk gui help link login logout "
            "ls mv pair restart rm run service shares status sync sync uninstall unpair update "
            "version watch whoami");
}

TEST(Completions, ScriptsPerShellAndArgumentErrors) {
  // A shell that was not given and one that is not known have different messages, and the name is
  // matched with its case: "Bash" is refused where "bash" works.
  EXPECT_EQ(completion_script(std::nullopt, nullptr).error().message, "Missing shell argument");
  EXPECT_EQ(completion_script("Bash", nullptr).error().message, "Unsupported shell: Bash");
  const std::string bash = completion_script("bash", nullptr).value();
  // The bash script has to fill its list with mapfile, which takes lines as plain text. The word
  // list of compgen -W is expanded by the shell, so a command substitution inside a name would run
  // there.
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
  // The command writes the script and nothing on an error.
  std::string written;
  // The sink appends, so text written before an error would still be seen in the check after the
  // failed call.
  const auto out = [&written](std::string_view t) { written += t; };
  EXPECT_FALSE(run_completions("Bash", nullptr, out));
  EXPECT_EQ(written, "");
  ASSERT_TRUE(run_completions("fish", nullptr, out));
  EXPECT_EQ(written, completion_script("fish", nullptr).value());
}

// Each shell loads the script made for command names that run a command wherever a shell
// evaluates them, and completes the first word: every name comes back as it is and nothing runs.
TEST(Completions, NoShellRunsACommandName) {
  testkit::TempDir dir;
  // Every hostile name tries to create this one file, so its existence after a run proves that
  // some name was evaluated.
  const std::string marker = (dir / "ran").string();
  // The forms are a bare parenthesis, both kinds of command substitution, and one that first
  // closes a single-quoted string. They use "echo>" without a space so that each name stays one
  // word.
  const std::vector<std::string> hostile = {"(echo>" + marker + ")", "$(echo>" + marker + ")",
                                            "`echo>" + marker + "`", "x'$(echo>" + marker + ")'"};
  DiscoverySchema schema;
  for (const auto& name : hostile) schema.resources[name] = ResourceDef{};
  struct Shell {
    const char* name;
    const char* run;     // the command that runs the driver file
    std::string driver;  // run after the script is loaded
  };
  // Bash normally sets the COMP_ variables itself, so the driver sets them by hand: "tarnbeck " is
  // 9 characters long, which puts the cursor at its end, and word 1 is the empty word being
  // completed. Fish can be asked directly through complete -C.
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
    // A shell that is absent fails this test instead of skipping it, and the loop goes on so that
    // the other shells are still checked.
    if (std::system(which.c_str()) != 0) {
      ADD_FAILURE() << shell.name << " is not installed";
      continue;
    }
    const std::string script = completion_script(shell.name, &schema).value();
    const fs::path driver = dir / (std::string(shell.name) + "-driver");
    std::string text = script + "\n" + shell.driver;
    // The zsh script calls its function while it loads, so the replacement for _describe and
    // CURRENT must come before it. The replacement prints the array whose name is its second
    // argument, one element to a line; CURRENT=2 selects the first word after the program name.
    if (std::string_view(shell.name) == "zsh") {
      text = "_describe() { print -rl -- \"${(@P)2}\"; }\nCURRENT=2\n" + script;
    }
    ASSERT_TRUE(platform::write_file_atomically(driver, text, 0600));
    const fs::path out = dir / (std::string(shell.name) + "-out");
    // Error output goes to the same file, so a syntax error reported by the shell shows up in the
    // failure message.
    const std::string command =
        std::string(shell.run) + " '" + driver.string() + "' >'" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string shown = platform::read_file(out).value_or("");
    EXPECT_FALSE(fs::exists(marker)) << shown;
    // The line break is part of the search, so a name that gained text at its end would not match.
    for (const auto& name : hostile) {
      EXPECT_NE(shown.find(name + "\n"), std::string::npos) << name << " in\n" << shown;
    }
    // A marker left by one shell would otherwise make the next shell fail too.
    fs::remove(marker);
  }
}

// What each shell does with the candidates `_complete` prints (a stand-in function answers in
// its place): bash and zsh insert them as they insert any word, a space after it, and zsh adds
// no empty candidate for an empty answer; fish offers local files beside them.
TEST(Completions, ShellsInsertTheCandidatesAsTheyInsertAnyWord) {
  testkit::TempDir dir;
  // The fish row needs a local file that matches the typed "my".
  ASSERT_TRUE(platform::write_file_atomically(dir / "myfile.txt", "x"));
  struct Row {
    const char* what;
    const char* shell;
    const char* run;
    std::string driver;             // {script} stands for the script
    std::vector<std::string> want;  // the lines printed, in order
  };
  // Fish offers files of the current directory, so its driver moves here first. The driver and
  // output files also lie here, but "fish-driver" and "fish-out" do not start with "my". The row
  // then strips the tab and description from each line and sorts, which makes the order fixed.
  const std::string cd = "cd '" + dir.path().string() + "'\n";
  const std::vector<Row> rows = {
      {"bash, one folder candidate",
       "bash",
       "bash --norc --noprofile",
       "{script}\n"
       "tarnbeck() { printf '%s\\n' 'boxa:Photos/'; }\n"
       "compopt() { printf 'compopt %s\\n' \"$*\"; }\n"
       "COMP_LINE='tarnbeck cp boxa:Pho'; COMP_POINT=${#COMP_LINE}\n"
       "COMP_WORDS=(tarnbeck cp boxa : Pho); COMP_CWORD=4\n"
       "_tarnbeck\nprintf 'reply %s\\n' \"${COMPREPLY[@]}\"\n",
       {"reply Photos/"}},
      {"zsh, one folder candidate",
       "zsh",
       "zsh -f",
       "tarnbeck() { printf '%s\\n' 'boxa:Photos/'; }\n"
       "compadd() { print -r -- \"compadd $*\"; print -rl -- \"${(@P)${@[-1]}}\"; }\n"
       "words=(tarnbeck cp boxa:Pho); CURRENT=3\n{script}",
       {"compadd -a completions", "boxa:Photos/"}},
      {"zsh, no candidate",
       "zsh",
       "zsh -f",
       "tarnbeck() { :; }\n"
       "compadd() { print -r -- \"compadd $*\"; }\n"
       "words=(tarnbeck cp zz); CURRENT=3\n{script}",
       {}},
      {"fish, candidates and local files",
       "fish",
       "fish --no-config",
       "{script}\nfunction tarnbeck; printf '%s\\n' myendpoint:; end\n" + cd +
           "complete -C 'tarnbeck cp my' | string replace -r '\\t.*' '' | sort\n",
       {"myendpoint:", "myfile.txt"}},
  };
  std::string missing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string which = std::string("command -v ") + row.shell + " >/dev/null 2>&1";
    if (std::system(which.c_str()) != 0) {
      missing += std::string(missing.empty() ? "" : ", ") + row.shell;
      continue;
    }
    std::string text = row.driver;
    // The 8 is the length of "{script}". Each driver must contain it, because replace throws when
    // find returns npos.
    text.replace(text.find("{script}"), 8, completion_script(row.shell, nullptr).value());
    const fs::path driver = dir / (std::string(row.shell) + "-driver");
    ASSERT_TRUE(platform::write_file_atomically(driver, text, 0600));
    const fs::path out = dir / (std::string(row.shell) + "-out");
    const std::string command =
        std::string(row.run) + " '" + driver.string() + "' >'" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Reading by line drops the line breaks, and an empty output file gives an empty list, which
    // is what the row without a candidate expects.
    std::vector<std::string> shown;
    std::string line;
    std::ifstream in(out);
    while (std::getline(in, line)) shown.push_back(line);
    EXPECT_EQ(shown, row.want);
  }
  // The skip comes after the loop so that the rows of installed shells have already been checked.
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
}

TEST(Completions, CacheWriteAndRead) {
  testkit::TempDir dir;
  // No cache file exists yet, and that reads as an empty list instead of an error.
  EXPECT_TRUE(load_completion_cache(dir.path()).empty());
  // The middle endpoint has no id, so no share could be matched to it; it is left out of the
  // written cache.
  auto endpoints = nlohmann::json::parse(
      R"([{"name":"boxa","id":"e1"},{"name":"noid"},{"name":"boxb","id":"e2"}])");
  // The shares cover a duplicate, an endpoint id that is not listed and a name that is a number.
  // The duplicate is kept, so "Photos" is written twice, and the other two are dropped.
  auto shares = nlohmann::json::parse(
      R"([{"endpointId":"e1","name":"Photos"},{"endpointId":"e1","name":"Photos"},)"
      R"({"endpointId":"e9","name":"lost"},{"endpointId":"e2","name":7},)"
      R"({"endpointId":"e2","name":"Inbox"}])");
  save_completion_cache(dir.path(), endpoints, shares);
  EXPECT_EQ(platform::read_file(dir / kCompletionCacheName).value(),
            R"([{"name":"boxa","shares":["Photos","Photos"]},{"name":"boxb","shares":["Inbox"]}])");
  using Names = std::vector<std::string>;
  EXPECT_EQ(share_names_of_endpoint(shares, "e2"), Names{"Inbox"});
  EXPECT_EQ(share_names_of_endpoint(shares, "E1"), Names{});  // ids compare byte for byte
  // Elements that are not objects, and an object without a name, are passed over.
  EXPECT_EQ(share_names_of_endpoint(nlohmann::json::parse(R"([3,"e1",{"endpointId":"e1"}])"), "e1"),
            Names{});
  // Anything but an array of shares gives no names.
  EXPECT_EQ(share_names_of_endpoint(nlohmann::json::object(), "e1"), Names{});
  EXPECT_EQ(load_completion_cache(dir.path()).size(), 2u);
  // Without a share list the endpoints are still written, each with an empty list. The share names
  // saved before are not carried over.
  save_completion_cache(dir.path(), endpoints, std::nullopt);
  EXPECT_EQ(platform::read_file(dir / kCompletionCacheName).value(),
            R"([{"name":"boxa","shares":[]},{"name":"boxb","shares":[]}])");
  // Valid JSON that is not an array is treated like a missing cache.
  std::ofstream(dir / kCompletionCacheName) << "{}";
  EXPECT_TRUE(load_completion_cache(dir.path()).empty());
}

TEST(Completions, CandidatesForTheLastWord) {
  testkit::TempDir dir;
  // Nothing listens on this path, so a request to the agent fails and folder listings stay empty.
  const DaemonClient no_agent(dir / "none.sock");
  // The last two entries are malformed, one with a number for a name and one with a string for its
  // shares. They must add nothing and must not stop the good entries from being offered.
  const auto cache =
      nlohmann::json::parse(R"([{"name":"boxa","shares":["Photos","Music"]},)"
                            R"({"name":"boxb","shares":["Photos","Inbox"]},{"name":5},)"
                            R"({"name":"bad","shares":"x"}])")
          .get<std::vector<nlohmann::json>>();
  DiscoverySchema schema;
  ResourceDef shares;
  shares.methods = {{"list", MethodDef{}}, {"get", MethodDef{}}};
  // The subresource has one method, which lets "shares members " be completed one level deeper
  // than "shares ".
  shares.subresources = {{"members", SubresourceDef{std::nullopt, "id", {{"add", MethodDef{}}}}}};
  schema.resources = {{"shares", shares}};
  struct Case {
    const char* text;
    const char* want;
  };
  // A trailing space in the text starts a new, empty word, so "link " lists subcommands while
  // "link p" filters them. For "cp :" the shares of all endpoints are merged without repeats:
  // "Photos" is in boxa and boxb but is offered once. An option before the command, as in "--json
  // sync cr", does not hide which command is meant.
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
    // The browsers have an agent that does not answer, no name for this machine and no cloud
    // function, so the results come from the schema, the cache and the built-in commands.
    EXPECT_EQ(joined(complete_words(c.text, &schema, cache, ShareBrowsers{&no_agent, {}, {}})),
              c.want)
        << c.text;
  }
}

// A folder of "<endpoint>:<share>/" comes from that endpoint: this machine's agent only for this
// machine's own name, the cloud for any other (and when the agent has no listing).
TEST(Completions, RemoteFoldersComeFromTheEndpointTyped) {
  testkit::TempDir dir;
  // The agent's names begin with "mine" and the cloud's with "their", so a candidate shows which
  // of the two answered.
  FakeAgent agent(dir / "agent.sock",
                  R"({"type":"entries","entries":[{"name":"mine.txt","isDir":false,"size":1},)"
                  R"({"name":"minedir","isDir":true}]})"
                  "\n");
  const DaemonClient local(dir / "agent.sock");
  const DaemonClient no_agent(dir / "none.sock");
  std::vector<std::string> asked;
  const RemoteBrowse cloud = [&asked](const std::string& endpoint, const std::string& share,
                                      const std::string& folder) {
    // The request is recorded before the answer is chosen, so a lookup that fails is still seen as
    // asked.
    asked.push_back(endpoint + "|" + share + "|" + folder);
    std::optional<std::vector<BrowseEntry>> listed;
    if (endpoint != "gone") {
      // Names that hold "/" or a line break are never offered.
      listed = std::vector<BrowseEntry>{
          {"theirs.txt", false, 2}, {"their dir", true, {}}, {"a/b", false, 1}, {"x\ny", false, 1}};
    }
    return listed;
  };
  struct Case {
    const char* text;
    bool agent_up;
    std::optional<std::string> own;
    const char* want;
    const char* asked;  // what the cloud was asked, "" for nothing
  };
  // The text after the last slash is a filter and what stands before it is the folder:
  // "boxb:Inbox/sub/deep/t" asks for "sub/deep" and keeps names starting with "t". With the agent
  // down, "boxa:Inbox/m" does reach the cloud, but neither of its usable names starts with "m".
  // With no own name known, even boxa is asked through the cloud. A path without an endpoint
  // belongs to this machine, so it is not sent to the cloud when the agent is down.
  const Case cases[] = {
      {"cp boxa:Inbox/", true, "boxa", "boxa:Inbox/mine.txt boxa:Inbox/minedir/", ""},
      {"cp boxb:Inbox/", true, "boxa", "boxb:Inbox/theirs.txt boxb:Inbox/their dir/",
       "boxb|Inbox|"},
      {"ls boxb:Inbox/sub/deep/t", true, "boxa",
       "boxb:Inbox/sub/deep/theirs.txt boxb:Inbox/sub/deep/their dir/", "boxb|Inbox|sub/deep"},
      {"cp boxa:Inbox/m", false, "boxa", "", "boxa|Inbox|"},
      {"cp boxa:Inbox/", true, std::nullopt, "boxa:Inbox/theirs.txt boxa:Inbox/their dir/",
       "boxa|Inbox|"},
      {"cp gone:Inbox/", true, "boxa", "", "gone|Inbox|"},
      {":Inbox/mi", true, "boxa", ":Inbox/mine.txt :Inbox/minedir/", ""},
      {":Inbox/", false, "boxa", "", ""},
  };
  for (const auto& c : cases) {
    // The record is shared by all rows through the lambda, so it must be emptied before each one.
    asked.clear();
    const ShareBrowsers browsers{c.agent_up ? &local : &no_agent, c.own, cloud};
    EXPECT_EQ(joined(complete_words(c.text, nullptr, {}, browsers)), c.want) << c.text;
    EXPECT_EQ(joined(asked), c.asked) << c.text;
  }
}

// The cloud relay as `ls` uses it, against the stand-in: lookups by name, the listing, the signed
// resend for a locked organisation, and silence for everything that fails or does not answer.
class BrowseForCompletionTest : public ::testing::Test {
 protected:
  // Googletest makes a new fixture object for each test, so each test starts with its own server
  // and directory.
  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
  }

  config::LocationContext ctx(bool signed_in = true) {
    const auto file = dir_.path() / ".config" / "tarnbeck" / "config.toml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << (signed_in ? "user_token = \"eyJuser\"\n" : "");
    std::map<std::string, std::string, std::less<>> vars = {
        {"TARNBECK_CONFIG_DIR", dir_.path().string()}, {"TARNBECK_API_URL", cloud_->base_url()}};
    return config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt,
                                   std::nullopt};
  }

  // A failed ASSERT in here leaves this helper but not the test that called it.
  void script(std::string_view method, std::string_view path, nlohmann::json steps) {
    ASSERT_TRUE(cloud_->script(method, path, steps));
  }

  // The two lookups: endpoints "boxa" (ep-a) and "boxb" (ep-b, share "Inbox" = sh-b).
  void lookups() {
    script(
        "GET", "/api/endpoints",
        {{{"json",
           {{"success", true},
            {"data", {{{"id", "ep-a"}, {"name", "boxa"}}, {{"id", "ep-b"}, {"name", "boxb"}}}}}}}});
    script("GET", "/api/shares/endpoint/ep-b",
           {{{"json", {{"success", true}, {"data", {{{"id", "sh-b"}, {"name", "Inbox"}}}}}}}});
  }

  // Picks the relay requests to ep-b out of the journal, in journal order, and leaves the lookups
  // out. ASSERT needs a void function, so a missing journal is recorded with EXPECT and gives an
  // empty list.
  std::vector<nlohmann::json> relayed() {
    std::vector<nlohmann::json> out;
    auto journal = cloud_->journal();
    EXPECT_TRUE(journal);
    if (!journal) return out;
    for (const auto& entry : *journal) {
      if (entry["path"] == "/api/endpoints/ep-b/request") out.push_back(entry);
    }
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
};

// The folder has no size, which must arrive as an empty optional and not as 0.
const nlohmann::json kListing = {{"success", true},
                                 {"data",
                                  {{"files",
                                    {{{"name", "b.txt"}, {"type", "file"}, {"size", 3}},
                                     {{"name", "d"}, {"type", "folder"}}}}}}};

TEST_F(BrowseForCompletionTest, ListsTheNamedEndpointsFolder) {
  lookups();
  script("POST", "/api/endpoints/ep-b/request", {{{"json", kListing}}});
  // The names are resolved first: "boxb" becomes ep-b from the first lookup and "Inbox" becomes
  // sh-b from the second. The relayed body then carries the share's id, not its name.
  const auto listed = browse_for_completion(ctx(), "boxb", "Inbox", "sub");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<BrowseEntry>{{"b.txt", false, 3}, {"d", true, {}}}));
  const auto sent = relayed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(sent[0]["body"].get<std::string>()),
      (nlohmann::json{{"protocol", "/tarnbeck/browse/1.0.0"},
                      {"request", {{"action", "list"}, {"shareId", "sh-b"}, {"path", "sub"}}}}));

  // A locked organisation: signed with the automation token and sent once more.
  ASSERT_TRUE(cloud_->reset());
  lookups();
  // The first step refuses with the lock code and the second answers, so the listing can only be
  // had by sending the request again.
  script("POST", "/api/endpoints/ep-b/request",
         {{{"status", 403}, {"json", {{"error", "locked"}, {"code", "ENDPOINT_LOCK_REQUIRED"}}}},
          {{"json", kListing}}});
  // The config file is written by ctx(), then the environment is replaced by one that also holds
  // the grant token.
  auto locked_ctx = ctx();
  std::map<std::string, std::string, std::less<>> vars = {
      {"TARNBECK_CONFIG_DIR", dir_.path().string()},
      {"TARNBECK_API_URL", cloud_->base_url()},
      {"TARNBECK_EPK_GRANT_TOKEN", completion_grant_token()}};
  locked_ctx.env = config::env_from_map(std::move(vars));
  ASSERT_TRUE(browse_for_completion(locked_ctx, "boxb", "Inbox", ""));
  const auto resent = relayed();
  // Two requests mean one refusal and one resend. The reset above dropped the request of the first
  // half from the journal.
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(resent[1]["body"].get<std::string>()).contains("epkAuth"));
}

TEST_F(BrowseForCompletionTest, NothingForWhatFailsOrNeverAnswers) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* endpoint;
    const char* share;
    bool signed_in;
  };
  // Each row breaks one link of the chain. In "endpoints outside data" the share lookup and the
  // relay would both answer well, so the missing result must come from the first reply. In "agent
  // error" the outer envelope reports success and the inner one does not, so both have to be
  // looked at. The held request is the first lookup, so the time limit has to cover the lookups
  // and not just the relay.
  const Case cases[] = {
      {"unknown endpoint", [this] { lookups(); }, "boxz", "Inbox", true},
      {"unknown share", [this] { lookups(); }, "boxb", "Photos", true},
      // A bare list is no answer's "data".
      {"endpoints outside data",
       [this] {
         script("GET", "/api/endpoints", {{{"json", {{{"id", "ep-b"}, {"name", "boxb"}}}}}});
         script("GET", "/api/shares/endpoint/ep-b",
                {{{"json", {{"success", true}, {"data", {{{"id", "sh-b"}, {"name", "Inbox"}}}}}}}});
         script("POST", "/api/endpoints/ep-b/request", {{{"json", kListing}}});
       },
       "boxb", "Inbox", true},
      {"agent error",
       [this] {
         lookups();
         script("POST", "/api/endpoints/ep-b/request",
                {{{"json", {{"success", true}, {"data", {{"success", false}, {"error", "no"}}}}}}});
       },
       "boxb", "Inbox", true},
      {"relay refused",
       [this] {
         lookups();
         script("POST", "/api/endpoints/ep-b/request", {{{"status", 502}}});
       },
       "boxb", "Inbox", true},
      // Held by the cloud until released, which never comes: the request is cut off.
      {"cloud never answers",
       [this] {
         script("GET", "/api/endpoints", {{{"hold", "never"}}});
       },
       "boxb", "Inbox", true},
  };
  for (const auto& c : cases) {
    // Clears the replies of the previous row, which could otherwise answer for a lookup this row
    // leaves out.
    ASSERT_TRUE(cloud_->reset());
    c.arrange();
    EXPECT_FALSE(browse_for_completion(ctx(c.signed_in), c.endpoint, c.share, "")) << c.name;
  }
  // Signed out: nothing is asked.
  ASSERT_TRUE(cloud_->reset());
  // The lookups would succeed if they were asked, so the empty journal below shows that the
  // missing sign-in stopped the call and not a missing reply.
  lookups();
  EXPECT_FALSE(browse_for_completion(ctx(false), "boxb", "Inbox", ""));
  auto journal = cloud_->journal();
  ASSERT_TRUE(journal);
  for (const auto& entry : *journal) {
    EXPECT_FALSE(entry["path"].get<std::string>().starts_with("/api/endpoints")) << entry.dump();
  }
}

}  // namespace
}  // namespace tarnbeck::cli
