/*
 * Feeds whole command lines to parse_command_line and checks the ParsedLine or ParseExit that
 * comes back; no command is run. Most tests are tables: a row's line goes through words() and
 * parse(), then parsed() or exited() unwraps the alternative the test expects and records a
 * failure when the other one arrives. Command rows end in check(), which compares the last matched
 * command with the row, and help pages also go through expect_help_layout(). Environment and
 * schema are passed in by the test that needs them, so the tests share no state and can run in any
 * order.
 */
#include "apps/endpoint/cli/commands/command_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tarnbeck::cli {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Splits at whitespace with no quoting, so neither an empty argument nor one containing a blank
// can be written this way; tests needing those build the vector themselves. An empty line gives an
// empty vector, the case of no arguments at all.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The lookup is built from |vars|, empty unless a test fills it, so the TARNBECK_API_URL a test
// sees is the one it put there. Without |schema| the tree holds the built-in commands only.
std::variant<ParsedLine, ParseExit> parse(const std::vector<std::string>& args,
                                          const DiscoverySchema* schema = nullptr, Vars vars = {}) {
  return parse_command_line(args, schema, config::env_from_map(std::move(vars)));
}

// For lines that must parse. A ParseExit is recorded as a non-fatal failure together with the
// parser's own text, and an empty ParsedLine comes back so that the test goes on. That empty line
// has no leaf, which is why check() asserts the leaf before reading from it.
ParsedLine parsed(const std::string& line, const DiscoverySchema* schema = nullptr) {
  auto result = parse(words(line), schema);
  // The pointer form of get_if yields null for the other alternative, where std::get would throw
  // and lose the parser's message.
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << line << ": " << exit->err << exit->out;
    return {};
  }
  return std::get<ParsedLine>(result);
}

// The counterpart of parsed(), for lines that must end in help, version or a usage error. If the
// line parses after all, the default ParseExit has code 0 and empty texts, which alone could pass
// a check for code 0; the recorded failure is what makes the test fail.
ParseExit exited(const std::vector<std::string>& args, const DiscoverySchema* schema = nullptr) {
  auto result = parse(args, schema);
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed: " << std::get<ParsedLine>(result).command_path();
  return {};
}

// One command line that parses: the matched path, values that must be present with these
// texts, values that must be absent, and the flags given.
struct ParseRow {
  std::string line;
  // Written with primary names even where the line uses an alias: `link rm 42 -y` expects "link
  // delete".
  std::string path;
  // A subset: values the leaf holds beyond these are not reported. The row `cp a` lists only the
  // source and says nothing about the defaults that are filled in as well.
  std::map<std::string, std::string> values;
  // Ids with neither a typed value nor a default. An id that has a default can never be listed
  // here, since the default fills it.
  std::vector<std::string> absent;
  // The complete list, in alphabetical order, because it is compared with the keys of a std::map:
  // `uninstall -y --purge` expects purge before yes. Global switches are kept apart in
  // GlobalOptions, so `unpair --local-only --json` lists local-only alone.
  std::vector<std::string> flags;
};

void check(const ParseRow& row) {
  // Adds the command line to each failure below, as the assertions themselves show only ids and
  // values.
  SCOPED_TRACE(row.line);
  const ParsedLine line = parsed(row.line);
  EXPECT_EQ(line.command_path(), row.path);
  // Only the last command of the path is examined. A value held by a parent command has to be read
  // through path, as the schema test does for shareId.
  const CommandMatch* leaf = line.leaf();
  // A fatal assertion leaves just this function, so the caller's loop still checks the remaining
  // rows.
  ASSERT_NE(leaf, nullptr);
  // value() returns an optional and is compared directly with the text: a missing id shows up as
  // an ordinary mismatch, and a present but empty value differs from a missing one.
  for (const auto& [id, want] : row.values) EXPECT_EQ(leaf->value(id), want) << id;
  for (const auto& id : row.absent) EXPECT_EQ(leaf->value(id), std::nullopt) << id;
  std::vector<std::string> flags;
  // The counts are dropped here; how often a switch was given matters only for the global -v,
  // which is tested through GlobalOptions.
  for (const auto& [id, count] : leaf->flags) flags.push_back(id);
  EXPECT_EQ(flags, row.flags);
}

TEST(CommandTreeTest, AccountFileAndLinkCommands) {
  // The `cp a b` row pins the defaults: 32 for chunk-size, 8 for concurrency, auto for via, and
  // none for bwlimit. `cp` also parses with one path or none, while `mv a` is among the usage
  // errors for lack of a destination. Flags typed as `-r -d` are expected as detach, recursive
  // because of the sorting.
  const ParseRow rows[] = {
      {"login", "login", {}, {}, {}},
      {"pair", "pair", {}, {}, {}},
      {"pair -f", "pair", {}, {}, {"force"}},
      {"pair --force", "pair", {}, {}, {"force"}},
      {"unpair --local-only --json", "unpair", {}, {}, {"local-only"}},
      {"checksum us:Share/a.bin", "checksum", {{"path", "us:Share/a.bin"}}, {}, {}},
      {"rm us:Share/old", "rm", {{"path", "us:Share/old"}}, {}, {}},
      {"watch", "watch", {}, {}, {}},
      {"cp", "cp", {}, {"source", "destination", "bwlimit"}, {}},
      {"cp a", "cp", {{"source", "a"}}, {"destination"}, {}},
      {"cp a b",
       "cp",
       {{"source", "a"},
        {"destination", "b"},
        {"chunk-size", "32"},
        {"concurrency", "8"},
        {"via", "auto"}},
       {"bwlimit"},
       {}},
      {"cp -r -d a b --via shuttle --bwlimit 5M --chunk-size 64",
       "cp",
       {{"via", "shuttle"}, {"bwlimit", "5M"}, {"chunk-size", "64"}},
       {},
       {"detach", "recursive"}},
      // A later word that names a top-level command is still a value of this one.
      {"cp status login", "cp", {{"source", "status"}, {"destination", "login"}}, {}, {}},
      {"ls status", "ls", {{"path", "status"}}, {}, {}},
      {"mv a b --via shuttle", "mv", {{"via", "shuttle"}, {"concurrency", "8"}}, {}, {}},
      {"ls", "ls", {{"path", "."}}, {}, {}},
      {"ls de:TarnBeck/photos", "ls", {{"path", "de:TarnBeck/photos"}}, {}, {}},
      {"link list", "link list", {}, {}, {}},
      {"link create us:TarnBeck/report.pdf -n Q2-report",
       "link publish",
       {{"source", "us:TarnBeck/report.pdf"}, {"name", "Q2-report"}, {"timeout-ms", "15000"}},
       {"description", "password"},
       {}},
      {"link publish us:T/a -d about -p secret --max-downloads 3 --no-wait",
       "link publish",
       {{"description", "about"}, {"password", "secret"}, {"max-downloads", "3"}},
       {},
       {"no-wait"}},
      {"link rm 42 -y", "link delete", {{"id", "42"}}, {}, {"yes"}},
      {"link status 42", "link status", {{"id", "42"}}, {}, {}},
  };
  for (const auto& row : rows) check(row);
}

TEST(CommandTreeTest, MaintenanceKeyPinningAndConfigCommands) {
  // Some groups stand as commands of their own: `service` and `epk` parse with nothing after them,
  // unlike `config`, `link` and `agent`, whose rows among the usage errors demand a subcommand. In
  // `config set key -- -v` the `--` ends option parsing, so -v becomes the value instead of
  // raising verbosity.
  const ParseRow rows[] = {
      {"service run --machine --windows-service",
       "service run",
       {},
       {},
       {"machine", "windows-service"}},
      {"service install --machine --channel-api-url https://x --operator-sid 1000",
       "service install",
       {{"channel-api-url", "https://x"}, {"operator-sid", "1000"}},
       {},
       {"machine"}},
      {"service", "service", {}, {}, {}},
      {"gui", "gui", {}, {}, {}},
      {"run -f", "run", {}, {}, {"foreground"}},
      {"uninstall -y --purge", "uninstall", {}, {}, {"purge", "yes"}},
      {"doctor --fix --json", "doctor", {}, {}, {"fix"}},
      {"restart --with-web", "restart", {}, {}, {"with-web"}},
      {"agent clear-rejected", "agent clear-rejected", {}, {}, {}},
      {"epk", "epk", {}, {}, {}},
      {"epk status", "epk status", {}, {}, {}},
      {"epk accept", "epk accept", {}, {"fingerprint"}, {}},
      {"epk accept --fingerprint SHA256:ab", "epk accept", {{"fingerprint", "SHA256:ab"}}, {}, {}},
      {"epk sign-request --endpoint e1 --protocol /tarnbeck/fileops/1.0.0 --request {}",
       "epk sign-request",
       {{"endpoint", "e1"}, {"protocol", "/tarnbeck/fileops/1.0.0"}, {"request", "{}"}},
       {},
       {}},
      {"config set api_url x", "config set", {{"key", "api_url"}, {"value", "x"}}, {}, {}},
      {"config set key -- -v", "config set", {{"key", "key"}, {"value", "-v"}}, {}, {}},
      {"config set-context org-1", "config set-context", {{"org", "org-1"}}, {}, {}},
      {"discovery refresh", "discovery refresh", {}, {}, {}},
      {"completions zsh", "completions", {{"shell", "zsh"}}, {}, {}},
      {"_complete cp", "_complete", {{"partial", "cp"}}, {}, {}},
      {"version --json", "version", {}, {}, {}},
  };
  for (const auto& row : rows) check(row);
  // The completion scripts pass the line as one word, empty on an empty line.
  auto empty_line = parse({"_complete", "--", ""});
  // Must come before the std::get below, which would throw if the line had been refused.
  ASSERT_TRUE(std::holds_alternative<ParsedLine>(empty_line));
  // The empty word counts as given: the value is "" and not missing. `_complete` with no word at
  // all is refused in the usage error table.
  EXPECT_EQ(std::get<ParsedLine>(empty_line).leaf()->value("partial"), "");
}

TEST(CommandTreeTest, SyncSubtree) {
  // `sync` is both a group and a command with two hidden positionals: `sync list` reaches the
  // subcommand, while `sync a b` fills source and destination. For `sync update`, sync-delete has
  // three states, so on, off and untouched must stay distinguishable: one flag, the other flag, or
  // neither. `--limit abc` parses because the parser hands the text on without checking that it is
  // a number.
  const ParseRow rows[] = {
      {"sync a b", "sync", {{"source", "a"}, {"destination", "b"}}, {}, {}},
      {"sync --json", "sync", {}, {"source"}, {}},
      {"sync list", "sync list", {}, {}, {}},
      {"sync add --name x",
       "sync create",
       {{"name", "x"}, {"direction", "bidirectional"}},
       {"method", "source"},
       {}},
      {"sync create us:A de:B -n x --direction push --method shuttle --sync-delete",
       "sync create",
       {{"source", "us:A"}, {"destination", "de:B"}, {"direction", "push"}, {"method", "shuttle"}},
       {},
       {"sync-delete"}},
      {"sync update 7", "sync update", {{"id", "7"}}, {"status", "name"}, {}},
      {"sync update 7 --no-sync-delete --status paused",
       "sync update",
       {{"status", "paused"}},
       {},
       {"no-sync-delete"}},
      {"sync update 7 --sync-delete", "sync update", {}, {}, {"sync-delete"}},
      {"sync rm 7", "sync delete", {{"id", "7"}}, {}, {}},
      {"sync delete 7 -y", "sync delete", {{"id", "7"}}, {}, {"yes"}},
      {"sync run 7", "sync trigger", {{"id", "7"}}, {}, {}},
      {"sync runs 7", "sync runs", {{"limit", "20"}}, {}, {}},
      {"sync runs 7 --limit 5", "sync runs", {{"limit", "5"}}, {}, {}},
      {"sync runs 7 --limit abc", "sync runs", {{"limit", "abc"}}, {}, {}},
  };
  for (const auto& row : rows) check(row);
}

TEST(CommandTreeTest, UsageErrorsExitWithTwoAndTheParsersMessage) {
  struct Row {
    std::string line;
    // Kept to a fragment such as an option name or a list of choices, so that the wording around
    // it may change freely.
    std::string message;  // part of the message on standard error
  };
  // Choices are quoted here as the error message joins them, without blanks ("bash,zsh,fish"),
  // while the help pages write "bash, zsh, fish". `Tunnel`, `Bash` and `Active` fail by case
  // alone. `-qq` is reported under its long name. `config --json` gets an error and not the
  // group's help, since something followed the name. `foo login` is refused, while `endpoint list
  // --json` in BuildIdAndUnknownWords parses as unknown words; here the second word is itself a
  // built-in command.
  const Row rows[] = {
      {"-o yaml whoami", "auto,json,table"},
      {"cp a b --via Tunnel", "auto,tunnel,shuttle"},
      {"unpair -l", "-l"},
      {"completions Bash", "bash,zsh,fish"},
      {"completions powershell", "bash,zsh,fish"},
      {"completions", "shell"},
      {"sync update 7 --sync-delete --no-sync-delete", "excludes"},
      {"sync update 7 --status Active", "active,paused"},
      {"sync create us:A de:B", "--name"},
      {"sync create --name x --direction both", "push,pull,bidirectional"},
      {"sync create --name x --method r2", "p2p,shuttle"},
      {"sync update", "id"},
      {"login now", "now"},
      {"whoami --force", "--force"},
      {"cp a b c", "c"},
      {"cp a b --via auto --via tunnel", "via"},
      // A switch given twice is refused like an option given twice; only -v counts.
      {"--json --json version", "--json"},
      {"link delete 4 -y -y", "--yes"},
      {"uninstall --yes --yes", "--yes"},
      {"sync update 7 --sync-delete --sync-delete", "--sync-delete"},
      {"-qq status", "--quiet"},
      {"_complete", "partial"},
      {"mv a", "destination"},
      {"mv a b -d", "-d"},
      {"restart -f", "-f"},
      {"service stop --with-web", "--with-web"},
      {"service start --machine", "--machine"},
      {"service install --channel-api-url", "required"},
      {"epk sign-request --endpoint e1 --protocol /p", "--request"},
      {"epk sign-task", "--challenge"},
      {"epk status extra", "extra"},
      {"config --json", "subcommand is required"},
      {"link --json", "subcommand is required"},
      {"agent --json", "subcommand is required"},
      {"config set k", "value"},
      {"config get", "key"},
      {"status --build-id", "--build-id"},
      {"--json=yes version", "json"},  // a switch takes no value
      {"cp a b --dry-run=1", "dry-run"},
      {"--json=true version", "json"},
      {"--json={} version", "json"},
      {"-v --verbose=true status", "verbose"},
      {"link delete 4 --yes=true", "yes"},
      {"--bogus", "--bogus"},
      {"foo login", "foo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const ParseExit exit = exited(words(row.line));
    EXPECT_EQ(exit.code, 2);
    // Standard output has to stay empty on a usage error, so a script that captures it receives
    // nothing it could take for a result.
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(row.message), std::string::npos) << exit.err;
    // Code 2 is shared with a group given alone, whose standard error holds a help page. The
    // prefix proves that the parser refused the line instead of printing such a page.
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
  }
}

TEST(CommandTreeTest, GlobalOptionsAtAnyDepth) {
  // One option in three places: between command and positionals, before the command, and at the
  // end. The three lines must give the same result.
  for (const std::string line : {"cp -o table a b", "-o table cp a b", "cp a b -o table"}) {
    const ParsedLine p = parsed(line);
    EXPECT_EQ(p.command_path(), "cp") << line;
    EXPECT_EQ(p.globals.output, "table") << line;
    // Shows that `table` was consumed as the option's value and did not slip into the positionals,
    // where it would have become the source in `cp -o table a b`.
    EXPECT_EQ(p.leaf()->value("source"), "a") << line;
  }
  EXPECT_EQ(parsed("cp a b").globals.output, "auto");
  // An option that takes a value may be written with "=".
  EXPECT_EQ(parsed("--output=table version").globals.output, "table");
  // A global option following a command's own flag must not disturb it; `--yes` still belongs to
  // the leaf.
  EXPECT_EQ(parsed("link delete 4 --yes --json").leaf()->flag("yes"), true);
  // Each v in a cluster counts once, so -vvv gives 3.
  EXPECT_EQ(parsed("-vvv status").globals.verbose, 3u);
  // Occurrences before and after the command word add up, 1 + 1 = 2; if each level kept its own
  // count, one of them would be lost.
  EXPECT_EQ(parsed("-v status -v").globals.verbose, 2u);
  EXPECT_EQ(parsed("sync create -n x -vv --wide").globals.verbose, 2u);
  // The remaining globals at once, all behind a two-word command, so each has to travel up from
  // `link publish` to reach GlobalOptions.
  const ParsedLine all = parsed("link publish s --json --dry-run -W -q --api-url http://h");
  EXPECT_TRUE(all.globals.json);
  EXPECT_TRUE(all.globals.dry_run);
  EXPECT_TRUE(all.globals.wide);
  EXPECT_TRUE(all.globals.quiet);
  EXPECT_EQ(all.globals.api_url, "http://h");
  // Tells an address typed on the line from one taken out of the environment, which api_url alone
  // cannot show.
  EXPECT_TRUE(all.globals.api_url_given);
  // --json and --output together are accepted.
  EXPECT_TRUE(parsed("--json --output table whoami").globals.json);
}

TEST(CommandTreeTest, ApiUrlFallsBackToTheEnvironmentAsFound) {
  // Calls parse() directly because parsed() has no way to pass variables. A refused line makes
  // std::get throw, which gtest reports as a failure of the test.
  auto api_url = [](const std::vector<std::string>& args, Vars vars) {
    auto result = parse(args, nullptr, std::move(vars));
    return std::get<ParsedLine>(result).globals.api_url;
  };
  EXPECT_EQ(api_url({"whoami"}, {}), std::nullopt);
  EXPECT_EQ(api_url({"whoami"}, {{"TARNBECK_API_URL", " http://env "}}), " http://env ");
  // With both sources set, the command line wins over the variable.
  EXPECT_EQ(api_url({"whoami", "--api-url", "http://cli"}, {{"TARNBECK_API_URL", "http://env"}}),
            "http://cli");
}

TEST(CommandTreeTest, BuildIdAndUnknownWords) {
  // The probe stands without a command: an empty path together with build_id is a valid result,
  // not a usage error.
  const ParsedLine probe = parsed("-o json --build-id");
  EXPECT_TRUE(probe.build_id);
  EXPECT_TRUE(probe.path.empty());
  // Accepted before the command word only. The same option behind it, `status --build-id`, is in
  // the usage error table.
  EXPECT_TRUE(parsed("--build-id status").build_id);
  EXPECT_FALSE(parsed("status").build_id);

  // No schema is passed, so `endpoint` names nothing here; in the schema test below a resource of
  // that name becomes a group.
  const ParsedLine unknown = parsed("endpoint list --json");
  EXPECT_TRUE(unknown.path.empty());
  // --json is missing from the list since global options are still picked out of an unknown line
  // and land in globals, as the next check shows.
  EXPECT_EQ(unknown.unknown, (std::vector<std::string>{"endpoint", "list"}));
  EXPECT_TRUE(unknown.globals.json);

  // An empty line parses to an empty path and no unknown words, which leaves it to the caller to
  // decide what to show.
  const ParsedLine none = parsed("");
  EXPECT_TRUE(none.path.empty());
  EXPECT_TRUE(none.unknown.empty());
  // `help` alone comes back as an ordinary match for the caller to act on. With names after it, as
  // in `help sync create`, parsing ends in a ParseExit holding the page.
  EXPECT_EQ(parsed("help").command_path(), "help");
}

TEST(CommandTreeTest, HelpTexts) {
  const ParseExit short_help = exited({"-h"});
  EXPECT_EQ(short_help.code, 0);
  const std::string& text = short_help.out;
  // Every built-in command in declaration order, `_complete` never.
  std::size_t at = 0;
  // Searching from the previous hit turns a presence check into an order check: a command listed
  // earlier than its predecessor is not found. A command added to the tree has to appear in
  // builtin_command_names() at the same place as in the help.
  for (const auto& name : builtin_command_names()) {
    if (name == "_complete") continue;
    // The newline, the two-blank indent and the blank after the name tie the match to the start of
    // a listing row, so a mention of `login` or `run` inside a description does not count.
    const auto found = text.find("\n  " + name + " ", at);
    // Fatal because |found| is the start of the next search; going on from npos would make the
    // later names fail too.
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_NE(text.find("Sign in to TarnBeck (authorizes this terminal to act as you)"),
            std::string::npos);
  for (const char* hidden : {"_complete", "--build-id", "--api-url"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(text.find("TarnBeck CLI — cross-region file transfer"), std::string::npos);
  // The long description belongs to --help alone; the short page opens with the one-line summary
  // checked above.
  EXPECT_EQ(text.find("moves files between approved shares"), std::string::npos);
  const auto after_help = text.find("Automation quick start:");
  ASSERT_NE(after_help, std::string::npos);
  // The closing text has to follow the option list, not merely be present somewhere on the page.
  EXPECT_GT(after_help, text.find("--quiet"));

  const ParseExit long_help = exited({"--help"});
  EXPECT_NE(long_help.out.find("moves files between approved shares"), std::string::npos);
  EXPECT_NE(long_help.out.find("Automation quick start:"), std::string::npos);

  // Options with their names parted by ", " and their help beside them.
  const ParseExit pair = exited({"pair", "-h"});
  // The blanks on both sides pin the indent and the ", " between the two names; "-V,--version"
  // without the blank, ruled out below, is the parser's raw form.
  EXPECT_NE(pair.out.find("  -f, --force "), std::string::npos) << pair.out;
  EXPECT_NE(pair.out.find("Re-pair even if this machine is already paired."), std::string::npos);
  EXPECT_NE(text.find("  -V, --version "), std::string::npos) << text;
  EXPECT_EQ(text.find("-V,--version"), std::string::npos);

  const ParseExit login = exited({"login", "--help"});
  EXPECT_EQ(login.code, 0);
  EXPECT_NE(login.out.find("Sign in this terminal with the device-code flow."), std::string::npos);
  const ParseExit login_short = exited({"login", "-h"});
  EXPECT_EQ(login_short.out.find("device-code flow"), std::string::npos);

  // Hidden arguments of subcommands.
  for (const auto& args : {std::vector<std::string>{"service", "run", "--help"},
                           std::vector<std::string>{"service", "install", "--help"}}) {
    const std::string out = exited(args).out;
    for (const char* hidden : {"--windows-service", "--channel-api-url", "--operator-sid"}) {
      EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    }
  }
  // A group given alone shows its help (as a usage error); sync's hidden positionals stay out.
  const ParseExit sync = exited({"sync"});
  // The same page costs code 2 here and 0 when asked for with -h, because nothing was asked for.
  EXPECT_EQ(sync.code, 2);
  // The newline at the end of the expected text makes the alias list the last thing in its row.
  EXPECT_NE(sync.err.find("Create a sync pair [aliases: add]\n"), std::string::npos);
  EXPECT_NE(sync.err.find("Manually trigger a sync pair [aliases: run]\n"), std::string::npos);
  // Looks through the whole page, so a description shown there, of a subcommand or an option,
  // cannot use the word "source" without breaking this check.
  EXPECT_EQ(sync.err.find("source"), std::string::npos);
  EXPECT_EQ(sync.err.find("Deprecated"), std::string::npos);
  EXPECT_NE(exited({"config"}).err.find("set-context"), std::string::npos);
  EXPECT_NE(exited({"link"}).err.find("endpoint file [aliases: create]\n"), std::string::npos);

  // The help command prints the help of what it names.
  const ParseExit sync_create = exited({"help", "sync", "create"});
  EXPECT_EQ(sync_create.code, 0);
  EXPECT_NE(sync_create.out.find("--direction"), std::string::npos);
  // `help` inside a group, with no name after it, prints that group's own page; `runs` stands for
  // its list of subcommands.
  EXPECT_NE(exited({"sync", "help"}).out.find("runs"), std::string::npos);
  EXPECT_EQ(exited({"help", "nothing"}).code, 2);

  const ParseExit version = exited({"-V"});
  EXPECT_EQ(version.code, 0);
  // Only the program name is compared, so a new version number does not touch the test.
  EXPECT_TRUE(version.out.starts_with("tarnbeck ")) << version.out;
}

// Texts that stand in the help word for word, each one block: the long description of `link`
// and the argument help of `link publish --password` and `config set`.
TEST(CommandTreeTest, HelpTextsStandWordForWord) {
  struct Row {
    std::vector<std::string> args;
    std::string block;
  };
  // The `link` block ends in "Usage: " so that the blank line between description and usage is
  // covered too. In the other blocks the help text starts after 30 characters: "  -p, --password
  // <PASSWORD>" takes 27 and gets 3 blanks, "  <key>" takes 7 and gets 23.
  const Row rows[] = {
      {{"link", "--help"},
       "Create and manage share links from endpoint shares.\n\nSource syntax: "
       "<endpoint>:<share>/<path>\n\n`publish` is the normal workflow: it resolves exact "
       "endpoint/share names, asks the online source endpoint to upload the file, and waits "
       "briefly for readiness. Use `link status <id>` if it is still uploading. Folder publish is "
       "not currently supported.\n\nExamples:\n  tarnbeck link publish us:TarnBeck/report.pdf "
       "--name Q2-report\n  tarnbeck link status <link-id>\n  tarnbeck link list\n\nUsage: "},
      {{"link", "publish", "-h"},
       "\n  -p, --password <PASSWORD>   Require this password before download\n"},
      {{"config", "set", "-h"},
       "\n  <key>                       Config key\n"
       "  <value>                     Config value\n"},
  };
  for (const Row& row : rows) {
    const ParseExit exit = exited(row.args);
    EXPECT_EQ(exit.code, 0);
    // One contiguous search, so line breaks, blank lines and column padding count as much as the
    // words.
    EXPECT_NE(exit.out.find(row.block), std::string::npos) << exit.out;
  }
}

// std::getline drops the line ends, and a final newline adds no empty last line: "a\n\nb\n" gives
// "a", "" and "b". The end of a page therefore has to be checked on the text itself, as
// expect_help_layout() does first.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The layout every help page shares: sections parted by exactly one blank line, a heading
// straight above its rows, no trailing blanks, one final newline and none of the parser's raw
// forms.
void expect_help_layout(const std::string& page) {
  ASSERT_TRUE(page.ends_with("\n")) << page;
  EXPECT_FALSE(page.ends_with("\n\n")) << page;
  const std::vector<std::string> lines = lines_of(page);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Catches rows that were padded to the help column although they have no help, such as
    // `--sync-delete` of `sync update`.
    EXPECT_FALSE(line.ends_with(" ")) << "line " << i << ": '" << line << "'\n" << page;
    if (line.empty()) {
      // An empty line needs a non-empty one before it. That rejects both a page opening with a
      // blank line and two blank lines in a row; of such a pair, the second is reported.
      EXPECT_TRUE(i > 0 && !lines[i - 1].empty()) << "line " << i << "\n" << page;
    }
    // These three headings must match the whole line. "Automation quick start:" is not among them,
    // so the rules for headings do not apply to that closing text.
    const bool heading = line == "Arguments:" || line == "Options:" || line == "Commands:";
    if (heading || line.starts_with("Usage: ")) {
      // The first line is exempt: a page without a description may open with its usage line.
      EXPECT_TRUE(i == 0 || lines[i - 1].empty()) << line << "\n" << page;
    }
    if (heading) {
      // Guards the access to the following line; a heading at the very end of a page stops here.
      ASSERT_LT(i + 1, lines.size()) << page;
      EXPECT_TRUE(lines[i + 1].starts_with("  ")) << line << "\n" << page;
    }
  }
  // Searched in the whole page, descriptions included, so a help text that itself contains one of
  // these, for instance ">=", fails as well.
  for (const char* raw : {"Positionals:", "Subcommands:", "REQUIRED", "Excludes", ":{", ">="}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw << "\n" << page;
  }
}

TEST(CommandTreeTest, HelpLayout) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // present exactly, in this order
  };
  // Held apart because the short and long root pages and the exact `sync update` page at the end
  // all repeat this row; a change to the option's help is then made once.
  const std::string output =
      "  -o, --output <OUTPUT>       Output format: auto (tty→table, pipe→json), json, or table "
      "[default: auto] [possible values: auto, json, table]";
  const std::string json = "      --json                  Shortcut for --output json";
  // Rows are excerpts and may leave gaps: the `link -h` row goes from "Options:" straight to the
  // --json line, passing over those between. An entry "" stands for the next blank line. The `cp`
  // row shows the wrap: "      --chunk-size <CHUNK_SIZE>" is 31 characters, past the 30-character
  // name column, so its help moves to a line of its own, indented by 30.
  const Row rows[] = {
      {{"-h"},
       {"TarnBeck CLI — cross-region file transfer", "", "Usage: tarnbeck [OPTIONS] [COMMAND]", "",
        "Options:", "  -h                          Print help (see more with '--help')",
        "      --help                  Print help (see a summary with '-h')",
        "  -V, --version               Print version", output, json,
        "  -q, --quiet                 Suppress all non-essential output", "", "Commands:",
        "  login                       Sign in to TarnBeck (authorizes this terminal to act as "
        "you)",
        "  link                        Create and manage share links",
        "  help                        Print this message or the help of the given "
        "subcommand(s)",
        "", "Automation quick start:"}},
      {{"--help"},
       {"TarnBeck CLI moves files between approved shares on registered endpoint machines.", "",
        "`login` authorizes this terminal for account and control-plane operations. `pair` "
        "registers this machine as an endpoint, and `run` starts its local agent. These are "
        "separate steps: logging in does not pair or start the machine.",
        "", "Usage: tarnbeck [OPTIONS] [COMMAND]", "", "Options:", output, "", "Commands:", "",
        "Automation quick start:"}},
      {{"link", "-h"},
       {"Create and manage share links", "", "Usage: tarnbeck link [OPTIONS] <COMMAND>", "",
        "Options:", json, "", "Commands:",
        "  publish                     Create a share link from an endpoint file [aliases: "
        "create]",
        "  delete                      Delete a share link [aliases: rm]"}},
      {{"sync", "-h"},
       {"Usage: tarnbeck sync [OPTIONS] [COMMAND]", "", "Options:", "",
        "Commands:", "  create                      Create a sync pair [aliases: add]",
        "  trigger                     Manually trigger a sync pair [aliases: run]"}},
      {{"cp", "--help"},
       {"Without arguments: interactive wizard", "",
        "Usage: tarnbeck cp [OPTIONS] [<source>] [<destination>]", "", "Arguments:",
        "  <source>                    :<share>/<path> (local), <endpoint>:<share>/<path> "
        "(remote), or a local path",
        "", "Options:", "  -r, --recursive             Recursive copy for directories",
        "      --chunk-size <CHUNK_SIZE>",
        "                              Chunk size in MB (push-only, not used for cloud "
        "dispatch) [default: 32]"}},
      {{"ls", "-h"},
       {"  <path>                      Local path or <endpoint>:<share>/<relative-path> "
        "[default: .]"}},
      {{"completions", "--help"},
       {"Usage: tarnbeck completions [OPTIONS] <shell>", "",
        "Arguments:", "  <shell>                     Shell type [possible values: bash, zsh, fish]",
        "", "Options:", "  -q, --quiet                 Suppress all non-essential output", "",
        "Endpoint and share names complete from a cache that `tarnbeck discovery refresh` "
        "fills"}},
      {{"help", "sync", "create"},
       {"Usage: tarnbeck sync create [OPTIONS] --name <NAME> [<source>] [<destination>]",
        "  -n, --name <NAME>           Sync pair name",
        "      --direction <DIRECTION> Sync direction [default: bidirectional] [possible "
        "values: push, pull, bidirectional]"}},
      {{"service", "install", "-h"}, {"Usage: tarnbeck service install [OPTIONS]"}},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& w : row.args) shown += w + " ";
    SCOPED_TRACE(shown);
    const ParseExit exit = exited(row.args);
    EXPECT_EQ(exit.code, 0);
    expect_help_layout(exit.out);
    const std::vector<std::string> lines = lines_of(exit.out);
    auto at = lines.begin();
    for (const std::string& want : row.lines) {
      // Whole lines are compared, so a row with different padding or extra text at its end is not
      // a match.
      const auto found = std::find(at, lines.end(), want);
      // Fatal, as the iterator is used on the next line; being in the test body itself, it ends
      // the whole test, not just this row.
      ASSERT_NE(found, lines.end()) << "'" << want << "'\n" << exit.out;
      // Moves past the hit, so entries must occur in order and two "" entries need two separate
      // blank lines.
      at = found + 1;
    }
  }
  // A group given alone prints the same page as a usage error.
  for (const char* group : {"sync", "link", "config"}) {
    const ParseExit alone = exited({group});
    EXPECT_EQ(alone.code, 2);
    expect_help_layout(alone.err);
    // Both pages must be identical to the byte; only the stream and the exit code differ between
    // `sync` and `sync -h`.
    EXPECT_EQ(alone.err, exited({group, "-h"}).out) << group;
  }

  // A leaf whose options mostly have no help: empty help, choices only where there are some.
  EXPECT_EQ(exited({"sync", "update", "-h"}).out,
            "Update a sync pair\n"
            "\n"
            "Usage: tarnbeck sync update [OPTIONS] <id>\n"
            "\n"
            "Arguments:\n"
            "  <id>                        Sync pair ID\n"
            "\n"
            "Options:\n"
            "  -h                          Print help (see more with '--help')\n"
            "      --help                  Print help (see a summary with '-h')\n" +
                output +
                "\n"
                "      --json                  Shortcut for --output json\n"
                "      --dry-run               Preview the request without sending it — applies "
                "to API commands only\n"
                "  -W, --wide                  Show all columns at full width (e.g. full UUIDs, "
                "raw timestamps)\n"
                "  -v, --verbose               Increase log verbosity (-v info, -vv debug, -vvv "
                "trace)\n"
                "  -q, --quiet                 Suppress all non-essential output\n"
                "  -n, --name <NAME>\n"
                "      --status <STATUS>       [possible values: active, paused]\n"
                "      --sync-delete\n"
                "      --no-sync-delete\n"
                "      --schedule-secs <SCHEDULE_SECS>\n"
                "      --max-bandwidth-mbps <MAX_BANDWIDTH_MBPS>\n"
                "      --method <METHOD>       [possible values: p2p, shuttle]\n");
}

TEST(CommandTreeTest, EveryHelpFormListsEachOptionOnce) {
  // The different ways to the same page: either help option, with positionals already given, with
  // a global option in front, through the help command, and on a group. Global options are
  // accepted at each level of `config set`, yet the page may show them once.
  const std::vector<std::vector<std::string>> lines = {
      {"config", "set", "--help"},       {"config", "set", "-h"},
      {"config", "set", "k", "v", "-h"}, {"--json", "config", "set", "--help"},
      {"help", "config", "set"},         {"config", "--help"},
  };
  for (const auto& line : lines) {
    const std::string help = exited(line).out;
    std::string shown;
    for (const auto& w : line) shown += w + " ";
    // Each text begins with a newline and the row's indent, so mentions inside other rows do not
    // count as a second listing, such as '--help' in the text for -h or "--output json" in the
    // text for --json.
    for (const char* option : {"\n  -h ", "\n      --help ", "\n  -o, --output ", "\n      --json ",
                               "\n      --dry-run ", "\n  -W, --wide ", "\n  -q, --quiet "}) {
      const auto first = help.find(option);
      ASSERT_NE(first, std::string::npos) << shown << option << "\n" << help;
      // The second search starts one character past the first hit; anything found there is a
      // duplicate row.
      EXPECT_EQ(help.find(option, first + 1), std::string::npos) << shown << option << "\n" << help;
    }
  }
}

TEST(CommandTreeTest, SchemaGroupsFollowTheBuiltInCommands) {
  // Each resource covers its own case: `share` has options and two kinds of subresource, `doc` has
  // a method and a subresource both called pages, `endpoint` is declared after `share` to test the
  // order, and `sync` collides with a built-in command.
  auto read = codec::read<DiscoverySchema>(R"({
    "version": "1", "generatedAt": "now",
    "resources": {
      "share": {"description": "Shares",
        "methods": {"list": {"httpMethod": "GET", "path": "/api/shares", "description": "List shares",
                             "auth": "bearer"},
                    "create": {"httpMethod": "POST", "path": "/api/shares", "description": "Create a share",
                               "auth": "bearer",
                               "params": {"name": {"type": "string", "required": true, "flag": "--share-name",
                                                   "short": "-s"},
                                          "mode": {"type": "string", "enum": ["ro", "rw"], "default": "ro"},
                                          "pinned": {"type": "boolean"},
                                          "tag": {"type": "string", "default": ""},
                                          "output": {"type": "string"}}}},
        "subresources": {
          "members": {"parentParam": "shareId",
                      "methods": {"list": {"httpMethod": "GET", "path": "/api/shares/{shareId}/members",
                                           "description": "List members", "auth": "bearer"}}},
          "audit": {"description": "Audit trail", "parentParam": "_none",
                    "methods": {"get": {"httpMethod": "GET", "path": "/api/audit", "description": "Get audit",
                                        "auth": "none", "confirm": true}}}}},
      "doc": {"description": "Docs",
        "methods": {"pages": {"httpMethod": "GET", "path": "/api/pages", "description": "m",
                              "auth": "none"}},
        "subresources": {"pages": {"parentParam": "_none", "methods": {"list": {
          "httpMethod": "GET", "path": "/api/doc/pages", "description": "l", "auth": "none"}}}}},
      "endpoint": {"description": "Endpoints", "methods": {"list": {"httpMethod": "GET",
                   "path": "/api/endpoints", "description": "List", "auth": "bearer"}}},
      "sync": {"description": "Shadowed", "methods": {}}}})");
  ASSERT_TRUE(read) << read.error().message;
  const DiscoverySchema schema = *read;

  const std::string help = exited({"-h"}, &schema).out;
  const auto complete_pos = help.find("\n  completions ");
  const auto endpoint_pos = help.find("\n  endpoint ");
  const auto share_pos = help.find("\n  share ");
  // npos is the largest size_t, so a missing group would satisfy "comes later" in the comparisons
  // below; both positions are therefore asserted first. A missing `completions` needs no such
  // check, as npos is less than nothing.
  ASSERT_NE(endpoint_pos, std::string::npos);
  ASSERT_NE(share_pos, std::string::npos);
  EXPECT_LT(complete_pos, endpoint_pos);
  // The listing does not keep the order of the JSON text, where `share` is declared first.
  EXPECT_LT(endpoint_pos, share_pos);

  // Lines passed here must parse: on a refusal std::get throws, and the test fails without the
  // parser's message.
  auto with_schema = [&](const std::string& line) {
    auto result = parse(words(line), &schema);
    return std::get<ParsedLine>(result);
  };
  EXPECT_EQ(with_schema("share list").command_path(), "share list");
  // The parent's id is typed between the subresource and its method. It is a positional of
  // `members`, the second element of the path, so it is read from path[1] and not from the leaf.
  const ParsedLine members = with_schema("share members s-1 list");
  EXPECT_EQ(members.command_path(), "share members list");
  EXPECT_EQ(members.path[1].value("shareId"), "s-1");
  // With "_none" as parentParam the group takes no id, and `get` follows `audit` directly.
  EXPECT_EQ(with_schema("share audit get").command_path(), "share audit get");
  // The built-in sync wins over a resource of the same name.
  EXPECT_EQ(with_schema("sync list").command_path(), "sync list");
  // The built-in keeps its hidden positionals too, so the resource neither replaces the command
  // nor is merged into it.
  EXPECT_EQ(with_schema("sync a b").leaf()->value("source"), "a");

  const ParseExit share = exited({"share"}, &schema);
  EXPECT_EQ(share.code, 2);
  expect_help_layout(share.err);
  // A subresource without a description: its name alone.
  EXPECT_NE(share.err.find("\n  members\n"), std::string::npos) << share.err;
  EXPECT_NE(share.err.find("\n  audit                       Audit trail\n"), std::string::npos);
  const std::string members_help = exited({"share", "members", "-h"}, &schema).out;
  expect_help_layout(members_help);
  // The text for the positional is put together from the schema: the parameter's name, the parent
  // resource, and the command that lists the ids.
  EXPECT_NE(members_help.find("shareId of the parent share resource; discover it with `tarnbeck "
                              "share list --json`"),
            std::string::npos)
      << members_help;
  EXPECT_EQ(exited({"share", "members", "list"}, &schema).code, 2);  // parent id missing

  // `doc` has a method and a subresource of the same name; the subresource must remain reachable,
  // or its `list` would be an extra word after the method.
  EXPECT_EQ(with_schema("doc pages list").command_path(), "doc pages list");

  // Options from the parameters: flag and short names, defaults, choices and switches, read
  // back under the parameter's name.
  const ParsedLine create = with_schema("share create -s docs --pinned");
  // Typed as -s, declared as --share-name, read back as `name`: code that uses the values can rely
  // on the schema's parameter names whatever the options are called.
  EXPECT_EQ(create.leaf()->value("name"), "docs");
  EXPECT_EQ(create.leaf()->value("mode"), "ro");
  EXPECT_TRUE(create.leaf()->flag("pinned"));
  // An empty default is a value like any other; an option without one has none.
  EXPECT_EQ(create.leaf()->value("tag"), "");
  // The parameter shares its name with the global --output, yet the global default "auto" must not
  // show up as a value of the command.
  EXPECT_EQ(create.leaf()->value("output"), std::nullopt);
  EXPECT_EQ(with_schema("share create --share-name d --mode rw").leaf()->value("mode"), "rw");
  EXPECT_EQ(exited({"share", "create", "--share-name", "d", "--mode", "x"}, &schema).code, 2);
  EXPECT_EQ(exited({"share", "create"}, &schema).code, 2);  // required option missing
  const std::string create_help = exited({"share", "create", "-h"}, &schema).out;
  expect_help_layout(create_help);
  // The placeholder follows the flag and not the parameter, so `name` appears as <SHARE_NAME>. A
  // required option is spelled out in the usage line, and a switch has no placeholder. The
  // parameters carry no description, so their rows hold only defaults and choices, or end right
  // after the name.
  for (const char* line :
       {"\nUsage: tarnbeck share create [OPTIONS] --share-name <SHARE_NAME>\n",
        "\n  -s, --share-name <SHARE_NAME>\n",
        "\n      --mode <MODE>           [default: ro] [possible values: ro, rw]\n",
        "\n      --pinned\n"}) {
    EXPECT_NE(create_help.find(line), std::string::npos) << line << create_help;
  }
  const std::string audit_help = exited({"share", "audit", "get", "-h"}, &schema).out;
  expect_help_layout(audit_help);
  // `audit get` is a GET whose schema entry sets confirm to true, and its page has to carry this
  // notice.
  EXPECT_NE(audit_help.find("Destructive operation: TarnBeck prompts before sending it."),
            std::string::npos)
      << audit_help;
}

}  // namespace
}  // namespace tarnbeck::cli
