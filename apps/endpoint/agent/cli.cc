/*
 * Declares the command line with CLI11, parses it and turns the outcome into either a Cli for the
 * program to act on or a CliExit holding the text and code to end with. parse_cli builds the whole
 * command tree over its own local variables, so every slot an option writes to has to live until
 * the parse and the reading after it are over. Global options are then settled from the program's
 * level down to the subcommands, next from the environment. Only parse_command_line prints or ends
 * the process; the rest returns values, which lets tests call it directly.
 */
#include "apps/endpoint/agent/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "core/base/version.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent {

namespace {

constexpr char kProgram[] = "tarnbeck-agent";
constexpr char kAbout[] =
    "TarnBeck Agent (internal daemon \xE2\x80\x94 invoked by `tarnbeck run` supervisor)";
// Written out by hand because subcommand_required_error runs after the parser is gone and has no
// CLI::App to derive it from.
constexpr char kTopUsage[] = "Usage: tarnbeck-agent [OPTIONS] <COMMAND>";

// The global options, declared on the program and again on every subcommand so they are also
// accepted after it. Each level writes its own slots; the deepest level given wins.
struct GlobalSlots {
  std::string config;
  std::string drives_config;
  std::string api_url;
  // The handles are null until add_globals sets them. Their count() tells an option that was given
  // from one that was not, which the text alone cannot do once an empty value is possible.
  CLI::Option* config_opt = nullptr;
  CLI::Option* drives_opt = nullptr;
  CLI::Option* api_opt = nullptr;
};

// A decimal count with an optional leading "+", rewritten as plain digits so the option's own
// conversion reads it as decimal (a leading zero would otherwise read as octal). Answers the
// refusal, or "" when |value| is good.
std::string plain_decimal_u64(std::string& value) {
  // This is a view into |value|, so it must not be used once |value| is assigned at the end.
  std::string_view digits(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Checking every character first refuses "-5", "0x10", " 5" and "5 ", as well as a lone "+"
  // (empty after the sign) and "++5" (one sign is removed, the second stays). What gets past here
  // is digits only.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return "invalid digit found in string";
  }
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // 18446744073709551615 still fits; one more is all digits too, but ends here with its own
  // message.
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return "invalid digit found in string";
  }
  // "010" becomes "10" and "+8388608" becomes "8388608".
  value = std::to_string(parsed);
  return {};
}

// The options keep references to the strings in |slots|, so |slots| must outlive the parse and
// needs to be a separate object for each level. No environment variable is bound here: parse_cli
// looks those up itself, after all levels, so that a variable cannot pass for an option given at
// some level.
void add_globals(CLI::App& app, GlobalSlots& slots) {
  slots.config_opt =
      app.add_option("-c,--config", slots.config, "Path to config file")->type_name("CONFIG");
  slots.drives_opt =
      app.add_option("--drives-config", slots.drives_config, "Path to shares.toml file")
          ->type_name("DRIVES_CONFIG");
  // The empty group keeps the option out of the help while it still parses.
  slots.api_opt = app.add_option("--api-url", slots.api_url,
                                 "API URL (override: config.toml `api_url`, `--api-url` flag, or "
                                 "`TARNBECK_API_URL` env)")
                      ->type_name("API_URL")
                      ->group("");
}

std::string error_text(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage);
}

// Fits a parser message into the "error: ..." form. Only an ASCII capital is changed, so a message
// that begins with an option name such as "--source" stays as it is.
std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The command path of |app|: the program name and the subcommands down to |app|.
std::string command_path(const CLI::App* app) {
  // Built from the leaf upwards by putting each name in front: " upload", then " share-link
  // upload", then "tarnbeck-agent share-link upload". The app without a parent is the program and
  // brings no leading space.
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = a->get_parent() == nullptr ? std::string(kProgram) + path : " " + a->get_name() + path;
  }
  return path;
}

std::string usage_of(const CLI::App* app) {
  // With a filter argument, here an empty one, get_subcommands lists the declared subcommands;
  // without an argument, as in selected_app, it lists the parsed ones.
  const bool has_subcommands = !app->get_subcommands({}).empty();
  return fmt::format("Usage: {} [OPTIONS]{}", command_path(app),
                     has_subcommands ? " <COMMAND>" : "");
}

// The help of |app| itself, its usage line naming the whole command path. CLI::App::help hands
// over to a subcommand that was parsed (for `help dev`, the `help` subcommand), so the formatter
// is called directly.
std::string help_of(const CLI::App* app) {
  return app->get_formatter()->make_help(app, command_path(app), CLI::AppFormatMode::Normal);
}

// The deepest subcommand that was parsed (the program itself when none).
const CLI::App* selected_app(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) return at;
    at = subs.front();
  }
}

// `help [COMMAND]...`: the help of the program or of the subcommand the names lead to.
CliExit help_for_topics(const CLI::App& app, const std::vector<std::string>& topics) {
  // Each name moves one level down, so `help share-link upload` ends at upload, and no names at
  // all leave the program itself as the target.
  const CLI::App* target = &app;
  for (const auto& topic : topics) {
    const CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(topic);
    } catch (const CLI::OptionNotFound&) {
      // |target| is still the last level that was found, so the usage line shows where the unknown
      // name was looked for.
      return CliExit{kExitUsage,
                     {},
                     error_text(fmt::format("the subcommand '{}' wasn't recognized", topic),
                                usage_of(target))};
    }
    target = next;
  }
  return CliExit{kExitOk, help_of(target), {}};
}

}  // namespace

// There is no newline at the end; parse_cli adds it when the text is printed.
std::string agent_version_text() { return fmt::format("{} {}", kProgram, build_id()); }

// parse_cli lets a line without a subcommand through, since a probe such as `--build-id` stands
// alone. The caller uses this text once it knows that no probe was asked for.
std::string subcommand_required_error() {
  return error_text("a subcommand is required", kTopUsage);
}

// The order matters: the full tree is declared first because even the `help` shortcut walks it,
// then the line is parsed, and only then are the global options settled. Nothing is printed here.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const config::EnvLookup& env) {
  CLI::App app{kAbout, kProgram};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", agent_version_text(), "Print version");

  GlobalSlots top;
  add_globals(app, top);
  bool build_id_flag = false;
  app.add_flag("--build-id", build_id_flag,
               "Print the build id (content hash) and exit \xE2\x80\x94 the machine-readable build "
               "channel probed by the CLI supervisor's `read_embedded_build`.\n\nKept separate "
               "from `--version` so the human output can become a release version later without "
               "breaking the A/B slot integrity check. Hidden: nothing types this daemon by "
               "hand, it's a probe contract.")
      ->group("");
  bool takes_web_listener_flag = false;
  app.add_flag("--takes-web-listener", takes_web_listener_flag,
               "Print the variable that names the web port's listener this build takes from its "
               "supervisor, and exit (after the build id with --build-id). Hidden: a probe "
               "contract, like --build-id.")
      ->group("");

  // help [COMMAND]...
  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help",
                                      "Print this message or the help of the given "
                                      "subcommand(s)");
  help->add_option("command", help_topics, "The subcommand whose help to print");

  GlobalSlots dev_globals;
  std::string dev_name;
  CLI::App* dev = app.add_subcommand(
      "dev", "Start endpoint daemon (foreground). Invoked by `tarnbeck run` supervisor");
  // The handle is kept so that a missing name can stay absent in DevCommand instead of turning
  // into an empty string.
  CLI::Option* name_opt =
      dev->add_option("-n,--name", dev_name, "Endpoint name (defaults to hostname on first run)")
          ->type_name("NAME");
  add_globals(*dev, dev_globals);

  GlobalSlots link_globals;
  CLI::App* link = app.add_subcommand("share-link",
                                      "Share link operations (internal \xE2\x80\x94 used by the "
                                      "web server's browser orchestration)");
  add_globals(*link, link_globals);

  // The parser fills this record directly, and it is copied into the command only if its
  // subcommand was the one parsed. The other two share-link records work the same way.
  ShareLinkUpload upload;
  GlobalSlots upload_globals;
  CLI::App* upload_cmd = link->add_subcommand(
      "upload", "Upload a folder as store-mode ZIP to R2 via presigned URL (single PUT, legacy)");
  upload_cmd->add_option("--source", upload.source, "Source folder path")
      ->required()
      ->type_name("SOURCE");
  upload_cmd
      ->add_option("--presigned-url", upload.presigned_url, "Presigned PUT URL for archive.zip")
      ->required()
      ->type_name("PRESIGNED_URL");
  add_globals(*upload_cmd, upload_globals);

  ShareLinkUploadMultipart multipart;
  GlobalSlots multipart_globals;
  CLI::App* multipart_cmd = link->add_subcommand(
      "upload-multipart",
      "Upload a folder as streaming ZIP via multipart upload (parallel parts, no temp file)");
  multipart_cmd->add_option("--source", multipart.source, "Source folder path")
      ->required()
      ->type_name("SOURCE");
  // default_str sets only the text the help shows. The value used when the option is missing is
  // the initializer of part_size in the record, so the two have to be changed together.
  multipart_cmd->add_option("--part-size", multipart.part_size, "Part size in bytes (default: 8MB)")
      ->type_name("PART_SIZE")
      ->default_str("8388608")
      ->transform(CLI::Validator(plain_decimal_u64, "UINT"));
  multipart_cmd
      ->add_option("--part-urls-file", multipart.part_urls_file,
                   "JSON file with array of presigned part URLs")
      ->required()
      ->type_name("PART_URLS_FILE");
  add_globals(*multipart_cmd, multipart_globals);

  ShareLinkCalculateZipSize zip_size;
  GlobalSlots zip_globals;
  CLI::App* zip_cmd = link->add_subcommand(
      "calculate-zip-size", "Calculate the ZIP archive size for a folder (without uploading)");
  zip_cmd->add_option("--source", zip_size.source, "Source folder path")
      ->required()
      ->type_name("SOURCE");
  add_globals(*zip_cmd, zip_globals);

  // `help` takes the names after it as they are: the parser would take the name of a
  // subcommand there for that subcommand itself (and ask for its required options).
  if (!args.empty() && args.front() == "help") {
    // For `help` alone the list is empty and the program's help comes back.
    return help_for_topics(app, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // CLI11 takes a vector of arguments last one first, so `dev -n Office` is passed as "Office",
  // "-n", "dev".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The help and version signals derive from CLI::ParseError, so their handlers have to come
    // before the general one; otherwise `--help` would be reported as an error with the usage exit
    // code.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Here the hand-over to the parsed subcommand is wanted: `dev --help` prints the help of dev.
    return CliExit{kExitOk, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{kExitOk, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion&) {
    return CliExit{kExitOk, agent_version_text() + "\n", {}};
  } catch (const CLI::ParseError& e) {
    // The usage line is that of the deepest subcommand reached before the failure, so `dev
    // --unknown` points to the usage of dev.
    return CliExit{kExitUsage, {}, error_text(lower_first(e.what()), usage_of(selected_app(app)))};
  }

  // Reached when something precedes the word, as in `-c x help`; a line that starts with `help`
  // has already returned above.
  if (help->parsed()) return help_for_topics(app, help_topics);

  Cli cli;
  // The deepest level that was given wins; the environment stands in when none was.
  auto pick = [](std::initializer_list<const GlobalSlots*> levels, auto member,
                 auto option) -> std::optional<std::string> {
    std::optional<std::string> value;
    for (const GlobalSlots* level : levels) {
      // A later level overwrites an earlier one, so `-c a dev -c b` yields b.
      if ((level->*option)->count() > 0) value = level->*member;
    }
    return value;
  };
  // Parents have to stand before their subcommands, because the order of this list is what makes
  // the deeper level win.
  const std::initializer_list<const GlobalSlots*> levels = {
      &top, &dev_globals, &link_globals, &upload_globals, &multipart_globals, &zip_globals};
  auto config = pick(levels, &GlobalSlots::config, &GlobalSlots::config_opt);
  if (!config) config = config::env_text(env, "TARNBECK_CONFIG");
  if (config) cli.config = std::filesystem::path(*config);
  auto drives = pick(levels, &GlobalSlots::drives_config, &GlobalSlots::drives_opt);
  if (!drives) drives = config::env_text(env, "TARNBECK_DRIVES_CONFIG");
  if (drives) cli.drives_config = std::filesystem::path(*drives);
  auto api_url = pick(levels, &GlobalSlots::api_url, &GlobalSlots::api_opt);
  // The source is noted together with the value, so that an error about the URL can name the
  // setting the user has to look at.
  if (api_url) cli.api_url_setting = "--api-url";
  if (!api_url) {
    api_url = config::env_text(env, "TARNBECK_API_URL");
    if (api_url) cli.api_url_setting = "TARNBECK_API_URL";
  }
  // The built-in URL doubles as the sign that nothing was chosen: resolve_api_url goes on to the
  // configuration's api_url when it sees this value.
  cli.api_url = api_url ? *api_url : std::string(config::kBuiltinApiUrl);
  cli.build_id = build_id_flag;
  cli.takes_web_listener = takes_web_listener_flag;

  // When neither branch is taken, |command| stays empty and the caller decides what that means.
  if (dev->parsed()) {
    DevCommand command;
    if (name_opt->count() > 0) command.name = dev_name;
    cli.command = AgentCommand(command);
  } else if (link->parsed()) {
    if (upload_cmd->parsed()) {
      cli.command = AgentCommand(ShareLinkSubcommand{upload});
    } else if (multipart_cmd->parsed()) {
      cli.command = AgentCommand(ShareLinkSubcommand{multipart});
    } else if (zip_cmd->parsed()) {
      cli.command = AgentCommand(ShareLinkSubcommand{zip_size});
    } else {
      // `share-link` alone shows its help; with options but no subcommand it is an error.
      const bool any_option = link_globals.config_opt->count() + link_globals.drives_opt->count() +
                                  link_globals.api_opt->count() >
                              0;
      // The help goes to standard error with the usage code, since nothing was asked for that
      // could be run.
      if (!any_option) return CliExit{kExitUsage, {}, help_of(link)};
      return CliExit{
          kExitUsage,
          {},
          error_text("a subcommand is required but one was not provided", usage_of(link))};
    }
  }
  return cli;
}

Cli parse_command_line(int argc, char** argv) {
  // Skips the program name. With an argc of 0 there is none to skip, and both ends of the range
  // meet at argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli(args, config::process_env());
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // std::exit does not return, so the code below runs only when |parsed| holds a Cli.
    std::exit(exit->code);
  }
  return std::get<Cli>(std::move(parsed));
}

}  // namespace tarnbeck::agent
