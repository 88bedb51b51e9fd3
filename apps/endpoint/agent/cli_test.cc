/*
 * Runs parse_cli on literal argument lists and a made-up environment, then checks either the
 * resulting Cli or the exit code and texts the program would end with. Two helpers split the
 * outcomes: ok_parse expects a parsed line and exit_of expects an exit, and each reports a test
 * failure when it meets the other kind. No process is started or ended, so a single test can go
 * through many command lines.
 */
#include "apps/endpoint/agent/cli.h"

#include <gtest/gtest.h>

#include "core/base/version.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent {
namespace {

// The environment is empty unless a test passes one, so TARNBECK_ variables set on the machine
// that runs the tests cannot change a result.
std::variant<Cli, CliExit> parse(std::vector<std::string> args,
                                 std::map<std::string, std::string, std::less<>> env = {}) {
  return parse_cli(args, config::env_from_map(std::move(env)));
}

// ADD_FAILURE records the failure without stopping the test. The caller then goes on with a
// default Cli whose |command| is empty, and has to check that before dereferencing it where a
// parse may fail.
Cli ok_parse(std::vector<std::string> args,
             std::map<std::string, std::string, std::less<>> env = {}) {
  auto got = parse(std::move(args), std::move(env));
  if (auto* exit = std::get_if<CliExit>(&got)) {
    ADD_FAILURE() << "exit " << exit->code << ": " << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(got);
}

// After a failure the default CliExit carries code 0 and empty texts.
CliExit exit_of(std::vector<std::string> args) {
  auto got = parse(std::move(args));
  if (auto* exit = std::get_if<CliExit>(&got)) return *exit;
  ADD_FAILURE() << "parsed without exit";
  return {};
}

TEST(CliTest, DevWithNameAndGlobalsAfterTheSubcommand) {
  Cli plain = ok_parse({"dev"});
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(plain.command.has_value());
  // Equality with a default DevCommand also proves that the name is absent, not merely empty.
  EXPECT_EQ(std::get<DevCommand>(*plain.command), DevCommand{});
  EXPECT_EQ(plain.api_url, config::kBuiltinApiUrl);
  EXPECT_FALSE(plain.config.has_value());

  for (auto flag : {"-n", "--name"}) {
    Cli named = ok_parse({"dev", flag, "Office"});
    EXPECT_EQ(std::get<DevCommand>(*named.command).name, "Office");
  }
  // Both options come after `dev`, so they land in that subcommand's own slots and must still
  // reach the result.
  Cli global = ok_parse({"dev", "-c", "/cfg/config.toml", "--api-url", "http://x"});
  EXPECT_EQ(global.config, std::filesystem::path("/cfg/config.toml"));
  EXPECT_EQ(global.api_url, "http://x");
}

TEST(CliTest, EnvironmentBindings) {
  Cli from_env = ok_parse({"dev"}, {{"TARNBECK_API_URL", "http://env"},
                                    {"TARNBECK_CONFIG", "/env/config.toml"},
                                    {"TARNBECK_DRIVES_CONFIG", "/env/shares.toml"}});
  EXPECT_EQ(from_env.api_url, "http://env");
  EXPECT_EQ(from_env.config, std::filesystem::path("/env/config.toml"));
  EXPECT_EQ(from_env.drives_config, std::filesystem::path("/env/shares.toml"));
  // Here the option comes before the subcommand, in the program's own slots, and has to beat the
  // variable.
  Cli line_wins =
      ok_parse({"--api-url", "http://line", "dev"}, {{"TARNBECK_API_URL", "http://env"}});
  EXPECT_EQ(line_wins.api_url, "http://line");
}

TEST(CliTest, BuildIdNeedsNoSubcommandAndNoneIsLeftAbsent) {
  Cli probe = ok_parse({"--build-id"});
  EXPECT_TRUE(probe.build_id);
  EXPECT_FALSE(probe.command.has_value());
  // A probe does not exclude a subcommand at this stage; both are parsed, and agent_main answers
  // the probe first.
  Cli with_dev = ok_parse({"--build-id", "dev"});
  EXPECT_TRUE(with_dev.build_id);
  // An empty line is no parse error. The missing subcommand shows only as an absent |command|,
  // which leaves the message to subcommand_required_error.
  Cli none = ok_parse({});
  EXPECT_FALSE(none.command.has_value());
  EXPECT_FALSE(none.takes_web_listener);
  Cli listener = ok_parse({"--takes-web-listener"});
  EXPECT_TRUE(listener.takes_web_listener);
  EXPECT_FALSE(listener.command.has_value());
  EXPECT_NE(subcommand_required_error().find("a subcommand is required"), std::string::npos);
}

TEST(CliTest, ShareLinkCommands) {
  Cli multipart = ok_parse(
      {"share-link", "upload-multipart", "--source", "/data", "--part-urls-file", "parts.json"});
  auto& link = std::get<ShareLinkSubcommand>(*multipart.command);
  // No `--part-size` was given, so 8388608 comes from the record's initializer. The parentheses
  // around the expected value keep the commas in its braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<ShareLinkUploadMultipart>(link.command),
            (ShareLinkUploadMultipart{"/data", 8388608, "parts.json"}));
  Cli upload = ok_parse({"share-link", "upload", "--source", "/d", "--presigned-url", "http://u"});
  EXPECT_EQ(std::get<ShareLinkUpload>(std::get<ShareLinkSubcommand>(*upload.command).command),
            (ShareLinkUpload{"/d", "http://u"}));
}

// `--part-size` is a decimal count of bytes with an optional leading "+"; anything else, and a
// value past 64 bits, is refused by the parser before the command runs.
TEST(CliTest, PartSizeIsAPlainDecimalWithAnOptionalPlus) {
  // The size is passed as an argument of its own, so signs, blanks and the empty string reach the
  // option unchanged.
  auto multipart_args = [](const std::string& size) {
    return std::vector<std::string>{
        "share-link", "upload-multipart", "--source", "/d", "--part-urls-file",
        "f",          "--part-size",      size};
  };
  struct Accepted {
    std::string given;
    std::uint64_t parsed;
  };
  // "010" must give 10, where an octal reading would give 8. The last entry is the largest value
  // that 64 bits hold.
  const Accepted accepted[] = {
      {"8388608", 8388608},
      {"+8388608", 8388608},
      {"010", 10},
      {"+0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const Accepted& c : accepted) {
    Cli cli = ok_parse(multipart_args(c.given));
    // ok_parse has already recorded the failure; going on would dereference an empty optional and
    // hide the remaining cases.
    if (!cli.command) continue;
    const auto& link = std::get<ShareLinkSubcommand>(*cli.command);
    EXPECT_EQ(std::get<ShareLinkUploadMultipart>(link.command).part_size, c.parsed) << c.given;
  }
  struct Refused {
    std::string given;
    std::string in_err;
  };
  // The entries up to the empty string fail the character check. The last one is digits only, so
  // it passes that check and is refused for its range, one above the largest accepted value.
  const Refused refused[] = {
      {"-5", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"++5", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"5 ", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const Refused& c : refused) {
    CliExit e = exit_of(multipart_args(c.given));
    EXPECT_EQ(e.code, 2) << c.given;
    EXPECT_TRUE(e.out.empty()) << c.given;
    // The message has to name the option as well as the reason, so that the user can tell which
    // argument to correct.
    EXPECT_NE(e.err.find("--part-size"), std::string::npos) << c.given << ": " << e.err;
    EXPECT_NE(e.err.find(c.in_err), std::string::npos) << c.given << ": " << e.err;
  }
}

TEST(CliTest, HelpVersionAndErrorsEndTheProcess) {
  CliExit version = exit_of({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tarnbeck-agent " + std::string(build_id()) + "\n");
  EXPECT_EQ(exit_of({"-V"}).out, version.out);

  CliExit help = exit_of({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--config"), std::string::npos);
  // Hidden options parse like the others but must not show up in the help.
  EXPECT_EQ(help.out.find("--api-url"), std::string::npos);
  EXPECT_EQ(help.out.find("--build-id"), std::string::npos);
  EXPECT_EQ(exit_of({"help"}).code, 0);

  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  // Each entry pairs a line with a piece of text its error must contain. `share-link` alone and
  // `share-link -c x` differ only by an option, yet the first gets the help and the second a short
  // error.
  const Case errors[] = {
      {{"share-link", "upload", "--source", "/d"}, "presigned-url"},
      {{"share-link"}, "upload-multipart"},  // help of share-link on standard error
      {{"share-link", "-c", "x"}, "a subcommand is required"},
      {{"share-link", "upload-multipart", "--source", "s", "--part-urls-file", "f", "--part-size",
        "-5"},
       "part-size"},
      {{"bogus"}, "bogus"},
      {{"dev", "--unknown"}, "--unknown"},
  };
  for (const auto& c : errors) {
    CliExit e = exit_of(c.args);
    EXPECT_EQ(e.code, 2) << c.args[0];
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find(c.in_err), std::string::npos) << e.err;
  }
}

// `help [COMMAND]...` prints the help of the program or of the subcommand named, the same text
// as `--help` given at that level, and every usage line names the whole command path.
TEST(CliTest, HelpShowsTheProgramOrTheNamedSubcommand) {
  struct Case {
    std::vector<std::string> help_args;
    std::vector<std::string> flag_args;
    std::string usage;
    std::string shows;
    std::string not_shown;
  };
  // |not_shown| is text belonging to another level, which catches help printed for the wrong
  // command: "--name" is an option of dev, and "--part-size" one of upload's sibling.
  const Case cases[] = {
      {{"help"}, {"--help"}, "Usage: tarnbeck-agent [OPTIONS]", "share-link", "--name"},
      {{"help", "dev"},
       {"dev", "--help"},
       "Usage: tarnbeck-agent dev [OPTIONS]",
       "--name",
       "Print this message"},
      {{"help", "share-link"},
       {"share-link", "--help"},
       "Usage: tarnbeck-agent share-link [OPTIONS]",
       "upload-multipart",
       "--name"},
      {{"help", "share-link", "upload"},
       {"share-link", "upload", "--help"},
       "Usage: tarnbeck-agent share-link upload [OPTIONS]",
       "--presigned-url",
       "--part-size"},
  };
  for (const Case& c : cases) {
    CliExit help = exit_of(c.help_args);
    EXPECT_EQ(help.code, 0) << c.usage;
    EXPECT_TRUE(help.err.empty()) << help.err;
    EXPECT_NE(help.out.find(c.usage), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(c.shows), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(c.not_shown), std::string::npos) << help.out;
    // The two forms take different routes, one through help_for_topics and the other through the
    // parser's own help signal, so equal output shows that the routes agree.
    EXPECT_EQ(exit_of(c.flag_args).out, help.out);
  }

  // `share-link` alone: its help on standard error, with the program in its usage line.
  CliExit link = exit_of({"share-link"});
  EXPECT_EQ(link.code, 2);
  EXPECT_NE(link.err.find("Usage: tarnbeck-agent share-link [OPTIONS]"), std::string::npos)
      << link.err;
  // The text is the same as that of `help share-link`; only the stream and the exit code differ.
  EXPECT_EQ(link.err, exit_of({"help", "share-link"}).out);

  CliExit unknown = exit_of({"help", "bogus"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("the subcommand 'bogus' wasn't recognized"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::agent
