/*
 * Builds the command-line grammar as a CLI11 tree and turns a list of words into a ParsedLine for
 * a command to act on, or a ParseExit with a code and text. build_command_tree declares the
 * built-in commands, then the groups of the discovery schema, then the help commands; Tree keeps
 * extra facts about them, keyed by App and Option pointers. parse_command_line parses with a fresh
 * tree, then walks the selected commands to collect the global options and one CommandMatch per
 * level. No variable is bound to an option: values are read back from the option objects after the
 * parse.
 */
#include "apps/endpoint/cli/commands/command_tree.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "apps/endpoint/cli/commands/command_tree_texts.h"
#include "apps/endpoint/cli/commands/help_formatter.h"
#include "core/base/version.h"

namespace tarnbeck::cli {

namespace {

using namespace tree_texts;

// The global options, by id.
constexpr std::array<std::string_view, 7> kGlobalIds = {"output", "json",    "dry-run", "api-url",
                                                        "wide",   "verbose", "quiet"};

// A switch that may be given once per command: a second "--yes" is a usage error, as a second
// value of an option is. Only the counted --verbose may repeat.
CLI::Option* once(CLI::Option* flag) {
  return flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// ---- The tree ----------------------------------------------------------------------------------

// A group given with nothing after its name.
struct HelpWhenEmpty {
  // Points into the Tree being parsed. parse_command_line declares that tree outside its try
  // block, so the pointer is still valid in the handler.
  const CLI::App* app;
};

// Owns the CLI11 root and the side tables about its commands and options. The tables are keyed by
// address and the callbacks made in command() capture this, so a Tree has to stay where it was
// constructed; build_command_tree hands it out in a unique_ptr for that. A parse also changes it,
// because entering a command disables its siblings, so one Tree serves one parse.
class Tree {
 public:
  // The environment's API URL is only stored here. It takes no part in parsing and is picked up
  // again by read_globals, which uses it when no level of the command line gave --api-url.
  explicit Tree(std::optional<std::string> api_url_env)
      : root_(kRootAbout, kProgramName), api_url_env_(std::move(api_url_env)) {
    // The formatter, the option defaults and both help flags are set before any command is added,
    // since CLI11 copies them from parent to subcommand when the subcommand is created. A setting
    // made after that would hold for the root alone.
    root_.formatter(formatter_);
    // A switch takes no value: "--json=yes" is a usage error.
    root_.option_defaults()->disable_flag_override();
    root_.set_help_flag("-h", "Print help (see more with '--help')");
    root_.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    root_.set_version_flag("-V,--version", std::string(agent_version()), "Print version");
    long_about_[&root_] = kRootLong;
    // Lives on the root only, unlike the global options: `tarnbeck --build-id` is accepted, while
    // the same switch after a command is an unknown option there. The empty group keeps it out of
    // the help.
    once(root_.add_flag(std::string("--build-id")))
        ->description("Print the build id (content hash) and exit")
        ->group("");
    add_globals(root_);
  }

  CLI::App& root() { return root_; }
  const HelpFormatter& formatter() const { return *formatter_; }
  const std::optional<std::string>& api_url_env() const { return api_url_env_; }

  // A command under |parent| with the global options; a word after it never selects one of its
  // siblings, and a group marked with help_when_empty() prints its help when nothing follows.
  CLI::App* command(CLI::App* parent, const std::string& name, const std::string& about) {
    CLI::App* app = parent->add_subcommand(name, about);
    add_globals(*app);
    // Runs when the parser enters this command, with the number of words still to be read. The
    // command is already recorded as selected by then, so selected_chain() includes it even when
    // the callback throws.
    app->preparse_callback([this, app](std::size_t remaining) {
      // CLI11 also tries a word against the subcommands of the parents, which would end the
      // current command. With the siblings disabled, `tarnbeck rm status` deletes the path
      // "status" instead of leaving rm for the status command. Each level does this for its own
      // siblings, so in `config set pair x` the word "pair" is a key.
      for (CLI::App* sibling : app->get_parent()->get_subcommands({})) {
        if (sibling != app) sibling->disabled();
      }
      // Only a group with no word at all after it gets here. `tarnbeck config` throws, whereas
      // `tarnbeck config --json` has one word remaining and goes on to fail the
      // require_subcommand(1) check as a usage error.
      if (remaining == 0 && help_when_empty_.contains(app)) throw HelpWhenEmpty{app};
    });
    return app;
  }

  void help_when_empty(CLI::App* app) { help_when_empty_.insert(app); }
  // Only these values, in this order, are accepted; the help lists them.
  CLI::Option* one_of(CLI::Option* opt, std::vector<std::string> values) {
    // The formatter is given the list before it is moved into the check below; in the other order
    // the help would list the emptied vector.
    formatter_->set_choices(opt, values);
    // Without a description of its own the check leaves the value name alone; its refusal still
    // names the accepted values.
    return opt->check(CLI::IsMember(std::move(values)).description(""));
  }
  // The id under which a generated option's value is read (its parameter name).
  void set_id(const CLI::Option* opt, std::string id) { ids_[opt] = std::move(id); }
  // Null means that no id was set, as for the built-in options; read_match then falls back to the
  // option's own name.
  const std::string* id_of(const CLI::Option* opt) const {
    auto it = ids_.find(opt);
    return it == ids_.end() ? nullptr : &it->second;
  }
  // A default the option takes when it is not given, the empty text included (the parser keeps
  // only its text, and an empty one reads like none).
  void set_default(CLI::Option* opt, const std::string& text) {
    // Storing the text does not count as giving the option: count() stays 0, and read_match
    // supplies the default itself.
    opt->default_str(text);
    defaulted_.insert(opt);
  }
  bool has_default(const CLI::Option* opt) const {
    // Built-in options call default_str() directly and are found by their non-empty text. The set
    // is what tells a schema default of "" from no default at all.
    return defaulted_.contains(opt) || !opt->get_default_str().empty();
  }
  void long_about(CLI::App* app, std::string text) { long_about_[app] = std::move(text); }
  const std::string* long_about_of(const CLI::App* app) const {
    auto it = long_about_.find(app);
    return it == long_about_.end() ? nullptr : &it->second;
  }

  // `help [COMMAND]...` under every group, after its other commands.
  void add_help_commands(CLI::App* app) {
    // With an empty filter this returns all declared subcommands, while get_subcommands() without
    // an argument returns those selected by a parse. The list is taken before "help" is added
    // below, so the recursion does not descend into the new command, and a command without
    // subcommands gets no help command.
    auto subs = app->get_subcommands({});
    if (subs.empty()) return;
    for (CLI::App* sub : subs) add_help_commands(sub);
    // Takes one or more topic words when any are given, so `tarnbeck help link publish` collects
    // both "link" and "publish". answer_help_command walks them as a path.
    CLI::App* help = command(app, "help", kHelpCommandAbout);
    help->add_option("command", "The subcommand whose help to print")
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->allow_extra_args();
  }

 private:
  // Declares the global options again on each command, so `tarnbeck --json ls` and `tarnbeck ls
  // --json` both parse; read_globals merges the levels afterwards. Each id added here must also go
  // into kGlobalIds, or read_match would report it as an option of the command itself.
  void add_globals(CLI::App& app) {
    // The "auto" default is text for the help. read_globals looks only at options that were given,
    // so without -o the output field keeps the initial value of GlobalOptions.
    one_of(
        app.add_option("-o,--output", "Output format: auto (tty→table, pipe→json), json, or table")
            ->type_name("<OUTPUT>")
            ->default_str("auto"),
        {"auto", "json", "table"});
    once(app.add_flag(std::string("--json")))->description("Shortcut for --output json");
    once(app.add_flag(std::string("--dry-run")))
        ->description("Preview the request without sending it — applies to API commands only");
    app.add_option("--api-url", "Override API base URL (env: TARNBECK_API_URL)")
        ->type_name("<API_URL>")
        ->group("");
    once(app.add_flag(std::string("-W,--wide")))
        ->description("Show all columns at full width (e.g. full UUIDs, raw timestamps)");
    // TakeAll lets the switch repeat and keeps the number of uses: -vvv counts as 3.
    app.add_flag(std::string("-v,--verbose"))
        ->description("Increase log verbosity (-v info, -vv debug, -vvv trace)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    once(app.add_flag(std::string("-q,--quiet")))->description("Suppress all non-essential output");
  }

  std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
  CLI::App root_;
  std::optional<std::string> api_url_env_;
  // The long description shown by --help and by the help command. An app without an entry shows
  // its short description there too.
  std::map<const CLI::App*, std::string> long_about_;
  std::set<const CLI::App*> help_when_empty_;
  std::map<const CLI::Option*, std::string> ids_;
  std::set<const CLI::Option*> defaulted_;
};

// Turns an option name into the placeholder shown in the help: "max-downloads" becomes
// "<MAX_DOWNLOADS>".
std::string value_name(std::string_view id) {
  std::string name = "<";
  for (char c : id) name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(c)));
  return name + ">";
}

// An option taking one value; |names| as CLI11 spells them ("-n,--name").
CLI::Option* value(CLI::App* app, const std::string& names, const std::string& help) {
  CLI::Option* opt = app->add_option(names, help);
  // For "-n,--name" the single name is the long one, "name", which gives "<NAME>". Callers that
  // want another placeholder call type_name() again on the returned option.
  const std::string& id = opt->get_single_name();
  return opt->type_name(value_name(id));
}

// A name without leading dashes is what makes CLI11 treat the option as a positional. It is
// optional until the caller adds required().
CLI::Option* positional(CLI::App* app, const std::string& id, const std::string& help) {
  return app->add_option(id, help);
}

CLI::Option* flag(CLI::App* app, const std::string& names, const std::string& help) {
  return once(app->add_flag(names))->description(help);
}

// An empty group leaves the option out of the help and out of command_offer(), but the parser
// still accepts it.
CLI::Option* hidden(CLI::Option* opt) { return opt->group(""); }

// The add_ functions declare commands in the order in which command_offer() lists them. They only
// describe the grammar; nothing is run from here.
void add_account_commands(Tree& t) {
  CLI::App* root = &t.root();
  CLI::App* login =
      t.command(root, "login", "Sign in to TarnBeck (authorizes this terminal to act as you)");
  t.long_about(login, kLong_login);
  CLI::App* pair = t.command(root, "pair", "Pair this machine to your organization");
  t.long_about(pair, kLong_pair);
  flag(pair, "-f,--force",
       "Re-pair even if this machine is already paired. Invalidates the existing token.");
  CLI::App* unpair = t.command(root, "unpair", "Remove this device from your TarnBeck account");
  t.long_about(unpair, kLong_unpair);
  flag(unpair, "--local-only",
       "Skip the cloud revoke call — for reclaim when the cloud-side token belongs to someone "
       "else");
  CLI::App* logout = t.command(root, "logout", "Sign out of TarnBeck on this terminal");
  t.long_about(logout, kLong_logout);
  t.command(root, "whoami", "Show current user, machine pairing, and org context");
}

void add_config_and_discovery(Tree& t) {
  CLI::App* root = &t.root();
  CLI::App* config = t.command(root, "config", "Manage local configuration");
  // Used together with help_when_empty(): the bare group prints its help, and a group followed by
  // words that select no subcommand is a usage error.
  config->require_subcommand(1);
  t.help_when_empty(config);
  t.command(config, "show", "Show current configuration");
  CLI::App* set = t.command(config, "set", "Set a configuration value");
  positional(set, "key", "Config key")->required();
  positional(set, "value", "Config value")->required();
  CLI::App* get = t.command(config, "get", "Get a configuration value");
  positional(get, "key", "Config key")->required();
  t.command(config, "path", "Show config file path");
  CLI::App* set_context =
      t.command(config, "set-context", "Set the default org id for scoped commands");
  t.long_about(set_context, kLong_set_context);
  positional(set_context, "org", "Org id")->required();
  t.command(config, "get-context", "Show the active default org context");
  t.command(config, "unset-context", "Clear the default org context");

  CLI::App* discovery = t.command(root, "discovery", "Manage API discovery schema cache");
  discovery->require_subcommand(1);
  t.help_when_empty(discovery);
  t.command(discovery, "refresh", "Force-refresh the discovery schema cache");
  t.command(discovery, "show", "Show the cached discovery schema");

  t.command(root, "version", "Show version info");
}

void add_maintenance_head(Tree& t) {
  CLI::App* root = &t.root();
  CLI::App* doctor =
      t.command(root, "doctor", "Diagnostic dump of build IDs, config, and health for debugging");
  flag(doctor, "--fix",
       "Attempt safe self-heal: clear rejected-build markers + stale supervisor lock");
}

void add_epk(Tree& t) {
  // There is no require_subcommand() here, so `tarnbeck epk` alone parses and reaches the caller
  // with the path "epk". The gui and service groups below work the same way.
  CLI::App* epk = t.command(&t.root(), "epk", "Show / respond to TarnSignet state on this device");
  t.command(epk, "status", "Show the current TarnSignet state");
  CLI::App* accept = t.command(epk, "accept", "Accept the pending TarnSignet key (resume serving)");
  // Optional for the parser. When it is missing, CommandMatch::value("fingerprint") is empty and
  // the command has to deal with that itself.
  value(accept, "--fingerprint",
        "Exact pending-key fingerprint to accept (from `tarnbeck epk`). Required for "
        "non-interactive use; interactive runs prompt instead.")
      ->type_name("<FINGERPRINT>");
  t.command(epk, "reset", "Clear the TarnSignet pin (re-pin the org key on next connect)");
  t.command(epk, "decline", "Decline the key change and leave the org (unpair this device)");
  CLI::App* sign_request =
      t.command(epk, "sign-request",
                "Locally sign a TarnSignet request with a delegated token (prints epkAuth JSON)");
  value(sign_request, "--endpoint", "Endpoint id the request targets")
      ->type_name("<ENDPOINT_ID>")
      ->required();
  value(sign_request, "--protocol", "Request protocol, e.g. /tarnbeck/fileops/1.0.0")
      ->type_name("<PROTOCOL>")
      ->required();
  value(sign_request, "--request", "The request JSON to sign")->type_name("<JSON>")->required();
  CLI::App* sign_task = t.command(epk, "sign-task",
                                  "Locally sign a TarnSignet durable-task challenge with a "
                                  "delegated token (prints epkTaskAuth JSON)");
  value(sign_task, "--challenge", "The epkTask challenge JSON a tool/cloud returned")
      ->type_name("<JSON>")
      ->required();
}

void add_agent_and_services(Tree& t) {
  CLI::App* root = &t.root();
  t.command(root, "update", "Check for and apply agent + UI updates from cloud");

  CLI::App* agent = t.command(root, "agent", "Manage the agent daemon binary");
  agent->require_subcommand(1);
  t.help_when_empty(agent);
  t.command(agent, "install", "Download and install the agent binary");
  t.command(agent, "update", "Check for updates and apply if available");
  t.command(agent, "check", "Check if an update is available");
  t.command(agent, "stop", "Stop the agent daemon");
  t.command(agent, "status", "Show agent version and slot info");
  t.command(agent, "rollback", "Roll back to the previous agent version");
  t.command(agent, "clear-rejected",
            "Clear the rejected-build marker so updates can re-install the latest build");

  CLI::App* gui =
      t.command(root, "gui", "Manage the TarnBeck Desktop app (Linux / macOS / Windows)");
  t.command(gui, "install", "Download and install the Desktop app");
  t.command(gui, "update", "Download the latest Desktop app");
  t.command(gui, "uninstall", "Remove the Desktop app");
  t.command(gui, "launch", "Launch the Desktop app");

  CLI::App* uninstall =
      t.command(root, "uninstall",
                "Remove TarnBeck from this machine (stops daemon, wipes config + desktop app)");
  flag(uninstall, "-y,--yes", "Skip the confirmation prompt.");
  flag(uninstall, "--purge",
       "Also remove the tarnbeck CLI itself via the platform package manager (brew on macOS, apt "
       "on Debian/Ubuntu). On Windows / Synology / unknown installs, prints the command to run "
       "manually instead.");

  CLI::App* restart =
      t.command(root, "restart", "Stop the running supervisor + daemon, then start fresh");
  flag(restart, "--with-web", "Forwarded to the new supervisor (see `tarnbeck run --help`).");

  CLI::App* service =
      t.command(root, "service", "Manage the TarnBeck background service (daemon lifecycle)");
  t.long_about(service, kLong_service);
  // A different command from the root's `run` further down, with its own switches. Callers tell
  // them apart by command_path(), which gives "service run" here and "run" there.
  CLI::App* run = t.command(
      service, "run", "Run supervisor + daemon in the foreground (Desktop app / service managers)");
  flag(run, "--with-web", kServiceWithWebHelp);
  flag(run, "--machine", kMachineHelp);
  hidden(flag(run, "--windows-service",
              "Run under the Windows Service Control Manager (set by `service install`)."));
  CLI::App* start =
      t.command(service, "start", "Start supervisor + daemon detached in the background");
  flag(start, "--with-web", kServiceWithWebHelp);
  t.command(service, "stop", "Stop the running daemon");
  CLI::App* service_restart =
      t.command(service, "restart", "Stop, then start the supervisor + daemon fresh");
  flag(service_restart, "--with-web", kServiceWithWebHelp);
  t.command(service, "status", "Show daemon + cloud connection status");
  CLI::App* install = t.command(
      service, "install",
      "Install + start as a persistent OS service (systemd / LaunchDaemon / Windows SCM)");
  flag(install, "--machine", kMachineHelp);
  hidden(value(install, "--channel-api-url",
               "Install-channel API URL: repoint a known TarnBeck-environment api_url in the "
               "machine config to this environment (installer use; custom values are "
               "preserved).")
             ->type_name("<URL>"));
  hidden(value(install, "--operator-sid",
               "Windows installer operator SID used to ACL the machine daemon pipe.")
             ->type_name("<SID>"));
  CLI::App* service_uninstall = t.command(
      service, "uninstall", "Stop + remove the OS service registration (config left in place)");
  flag(service_uninstall, "--machine", kMachineHelp);

  CLI::App* run_cmd = t.command(root, "run", "Start TarnBeck for this platform");
  t.long_about(run_cmd, kLong_run);
  flag(run_cmd, "--with-web",
       "Enable the setup web UI for first-pair. Required on bare Linux servers where the daemon "
       "would otherwise expect `tarnbeck pair` from a shell. Ignored by the macOS/Windows "
       "Desktop handoff.");
  flag(run_cmd, "-f,--foreground",
       "Run in the foreground (block the terminal). Default is to fork a detached background "
       "process and return immediately, with logs written to ~/.config/tarnbeck/supervisor.log. "
       "Compatibility alias for `tarnbeck service run`; new service units should call `service "
       "run` directly.");
}

void add_file_commands(Tree& t) {
  CLI::App* root = &t.root();
  CLI::App* checksum = t.command(root, "checksum", "Compute SHA-256 of a remote file");
  positional(checksum, "path", kPathHelp)->required();
  CLI::App* rm = t.command(root, "rm", "Delete a remote file or folder");
  positional(rm, "path", kPathHelp)->required();
  t.command(root, "watch", "Live-tail active transfers (refreshes every 2s, Ctrl+C to exit)");

  CLI::App* cp = t.command(root, "cp", "Copy files between endpoints (scp-style: name:share/path)");
  t.long_about(cp, kLong_cp);
  // Both positionals are optional in cp and required in mv, so cp can reach its command with one
  // or both of them absent from the match.
  positional(cp, "source", kSourceHelp);
  positional(cp, "destination", kDestinationHelp);
  flag(cp, "-r,--recursive", "Recursive copy for directories");
  // Defaults are text and are not checked as numbers, and neither is what the user types:
  // `--chunk-size abc` gets through the parser. Since read_match fills in "32" when the option is
  // absent, the command cannot see from the value whether the user chose it.
  value(cp, "--chunk-size", "Chunk size in MB (push-only, not used for cloud dispatch)")
      ->default_str("32");
  value(cp, "--concurrency", "Max concurrent chunks (push-only, not used for cloud dispatch)")
      ->default_str("8");
  t.one_of(value(cp, "--via",
                 "Transport: auto (default — direct tunnel, switching to the cloud relay when the "
                 "two networks cannot connect directly), tunnel (force direct P2P), or shuttle "
                 "(force the cloud R2 relay). Both shuttle and an auto transfer that falls back to "
                 "it need a local source under a share, so the cloud can coordinate the receiver.")
               ->default_str("auto"),
           {"auto", "tunnel", "shuttle"});
  flag(cp, "-d,--detach",
       "Return immediately after dispatch (don't wait for transfer to finish). Default: block "
       "with progress until complete.");
  value(cp, "--bwlimit",
        "Slow this transfer down, e.g. 5M (5 MB/s), 500K (500 KB/s). Only ever lowers the rate: "
        "your plan's speed ceiling still applies on top, so this cannot raise it.");

  CLI::App* mv = t.command(root, "mv",
                           "Move files between endpoints (copy, then delete source after success)");
  t.long_about(mv, kLong_mv);
  positional(mv, "source", kSourceHelp)->required();
  positional(mv, "destination", kDestinationHelp)->required();
  flag(mv, "-r,--recursive", "Move a remote directory recursively");
  value(mv, "--chunk-size", "Chunk size in MB (local push only)")->default_str("32");
  value(mv, "--concurrency", "Max concurrent chunks (local push only)")->default_str("8");
  // Accepts the same three words as cp. Nothing here turns auto into tunnel or refuses shuttle;
  // the chosen word is passed on as it is.
  t.one_of(
      value(mv, "--via",
            "Transport: auto (default), tunnel (force direct P2P), or shuttle (force the cloud "
            "R2 relay). A move always runs on the tunnel — shuttle cannot delete the source "
            "safely — so auto resolves to tunnel here.")
          ->default_str("auto"),
      {"auto", "tunnel", "shuttle"});
  value(mv, "--bwlimit",
        "Slow this transfer down, e.g. 5M (5 MB/s), 500K (500 KB/s). Only ever lowers the rate; "
        "your plan's ceiling still applies.");

  CLI::App* ls = t.command(root, "ls", "List files (local or remote endpoint)");
  t.long_about(ls, kLong_ls);
  positional(ls, "path", "Local path or <endpoint>:<share>/<relative-path>")->default_str(".");

  CLI::App* link = t.command(root, "link", "Create and manage share links");
  t.long_about(link, kLong_link);
  link->require_subcommand(1);
  t.help_when_empty(link);
  t.command(link, "list", "List share links");
  CLI::App* publish = t.command(link, "publish", "Create a share link from an endpoint file");
  // An alias selects the same command, and read_match records its main name, so `link create` also
  // arrives as "link publish". The other aliases behave alike, which spares the callers from
  // handling both spellings.
  publish->alias("create");
  positional(publish, "source", kPathHelp)->required();
  value(publish, "-n,--name", "Display name for the link");
  value(publish, "-d,--description", "Description shown with the link");
  value(publish, "-p,--password", "Require this password before download");
  value(publish, "--max-downloads", "Maximum number of downloads");
  value(publish, "--expires-at", "Expiration timestamp (ISO 8601)");
  flag(publish, "--no-wait", "Return after dispatching the endpoint upload");
  value(publish, "--timeout-ms", "How long to wait for the link to become ready")
      ->default_str("15000");
  CLI::App* status = t.command(link, "status", "Show share-link upload/readiness status");
  positional(status, "id", "Share link ID")->required();
  CLI::App* del = t.command(link, "delete", "Delete a share link");
  del->alias("rm");
  positional(del, "id", "Share link ID")->required();
  flag(del, "-y,--yes", "Skip confirmation");
}

void build_sync_command(Tree& t) {
  CLI::App* sync = t.command(&t.root(), "sync", "Configure share sync pairs");
  t.long_about(sync, kLong_sync);
  // require_subcommand() is left out on purpose of the two positionals below: `tarnbeck sync a b`
  // has to parse without a subcommand, leaving "a" and "b" in the match of sync itself. The bare
  // `tarnbeck sync` still prints the help.
  t.help_when_empty(sync);
  hidden(positional(sync, "source", "Deprecated direct source folder"));
  hidden(positional(sync, "destination", "Deprecated direct destination folder"));

  t.command(sync, "list", "List sync pairs");

  CLI::App* create = t.command(sync, "create", "Create a sync pair");
  create->alias("add");
  positional(create, "source", kPairHelp);
  positional(create, "destination", kPairHelp);
  value(create, "--org-id", "Organization ID");
  value(create, "-n,--name", "Sync pair name")->required();
  // With no --direction the match holds "bidirectional". --method further down has no default, so
  // there an absent option leaves no entry at all.
  t.one_of(value(create, "--direction", "Sync direction")->default_str("bidirectional"),
           {"push", "pull", "bidirectional"});
  value(create, "--source-share-id", "Source share ID");
  value(create, "--target-share-id", "Target share ID");
  flag(create, "--sync-delete", "Propagate deletions");
  value(create, "--schedule-secs", "Schedule interval in seconds");
  value(create, "--max-bandwidth-mbps", "Max bandwidth in Mbps");
  t.one_of(value(create, "--method", "Sync transport method (p2p direct, or shuttle Beta via R2)"),
           {"p2p", "shuttle"});

  CLI::App* update = t.command(sync, "update", "Update a sync pair");
  positional(update, "id", kSyncIdHelp)->required();
  value(update, "-n,--name", "");
  t.one_of(value(update, "--status", ""), {"active", "paused"});
  // An update needs three states: --sync-delete, --no-sync-delete, or neither. read_match stores a
  // flag only when it was given, so neither key in the match means that the user said nothing
  // about deletions.
  CLI::Option* on = flag(update, "--sync-delete", "");
  CLI::Option* off = flag(update, "--no-sync-delete", "");
  // Giving both switches is a usage error, so at most one of the two keys reaches the command.
  on->excludes(off);
  off->excludes(on);
  value(update, "--schedule-secs", "");
  value(update, "--max-bandwidth-mbps", "");
  t.one_of(value(update, "--method", ""), {"p2p", "shuttle"});

  CLI::App* del = t.command(sync, "delete", "Delete a sync pair");
  del->alias("rm");
  positional(del, "id", kSyncIdHelp)->required();
  flag(del, "-y,--yes", "Skip confirmation");

  CLI::App* trigger = t.command(sync, "trigger", "Manually trigger a sync pair");
  trigger->alias("run");
  positional(trigger, "id", kSyncIdHelp)->required();

  CLI::App* runs = t.command(sync, "runs", "List recent runs for a sync pair");
  positional(runs, "id", kSyncIdHelp)->required();
  value(runs, "--limit", "Max rows")->default_str("20");
}

void add_tail_commands(Tree& t) {
  CLI::App* root = &t.root();
  t.command(root, "status", "Show endpoint daemon status");
  CLI::App* completions = t.command(root, "completions", "Generate shell completions");
  t.one_of(positional(completions, "shell", "Shell type")->required(), {"bash", "zsh", "fish"});
  completions->footer(kAfter_completions);
  CLI::App* complete = t.command(root, "_complete", "Internal: dynamic completion helper");
  // Hides the command from the help and from command_offer(), which skips subcommands with an
  // empty group. It stays callable by name.
  complete->group("");
  positional(complete, "partial", "")->required();
}

constexpr char kBearerNote[] =
    "Requires a signed-in user session. Run `tarnbeck login` first if needed.";
constexpr char kConfirmNote[] =
    "Destructive operation: TarnBeck prompts before sending it. Use global --dry-run to preview "
    "the HTTP request.";

std::string strip_dashes(std::string_view text) {
  while (text.starts_with('-')) text.remove_prefix(1);
  return std::string(text);
}

// One option of a generated command; a short or long name that another option already holds
// is left out rather than stopping the program.
void add_param_option(Tree& t, CLI::App* app, const std::string& name, const ParamDef& param) {
  // The flag text may rename the option, but the id stays the parameter name. With name
  // "pageSize", flag "--page-size" and short name "-p", the option is declared as "-p,--page-size"
  // and its value is read under "pageSize".
  const std::string long_name = param.flag ? strip_dashes(*param.flag) : name;
  std::string short_name;
  if (param.short_name) {
    const std::string s = strip_dashes(*param.short_name);
    // Only the first character after the dashes is kept. A short name made of dashes alone counts
    // as none, because "-" would not be a usable name.
    if (!s.empty()) short_name = s.substr(0, 1);
  }
  const bool is_switch = param.type == "boolean";
  for (const std::string& names :
       {short_name.empty() ? "--" + long_name : "-" + short_name + ",--" + long_name,
        "--" + long_name}) {
    // add_option and add_flag throw when a name is taken or malformed. If "-o" belongs to
    // --output, a parameter "org" with short name "-o" fails on "-o,--org" and succeeds on
    // "--org". A parameter whose long name is itself taken, such as "json", fails both times and
    // gets no option, so its required mark has no effect either.
    try {
      CLI::Option* opt = is_switch ? once(app->add_flag(names)) : app->add_option(names);
      opt->description(param.description.value_or(""));
      if (!is_switch) {
        opt->type_name(value_name(long_name));
        // set_default() rather than default_str(), because the schema may give an empty text as
        // the default and that has to reach the match as "".
        if (param.default_value) t.set_default(opt, *param.default_value);
        if (!param.enum_values.empty()) t.one_of(opt, param.enum_values);
      }
      if (param.required) opt->required();
      // Done last, once the option has been accepted. read_match looks this id up first, so the
      // value is filed under the schema's parameter name whatever the flag is called.
      t.set_id(opt, name);
      return;
    } catch (const CLI::Error&) {
      // Try again without the short name, then give up on the option.
    }
  }
}

// The command of one schema method |name| under |group|: its positionals, options and notes.
void build_method_command(Tree& t, CLI::App* group, const std::string& name,
                          const MethodDef& method) {
  CLI::App* app = t.command(group, name, method.description);
  std::vector<std::string> notes;
  if (method.auth == "bearer") notes.emplace_back(kBearerNote);
  if (method.confirm) notes.emplace_back(kConfirmNote);
  std::string footer;
  // Joins the notes with line breaks: a method with bearer auth and confirm gets both, one per
  // line, and a method with neither gets an empty footer.
  for (const auto& note : notes) footer += (footer.empty() ? "" : "\n") + note;
  app->footer(footer);
  for (const std::string& pos : method.positional) {
    auto param = method.params.find(pos);
    // A positional may name a parameter that is not in params or has no description; its own name
    // then serves as the help text.
    const std::string help = param != method.params.end() && param->second.description
                                 ? *param->second.description
                                 : pos;
    try {
      positional(app, pos, help)->required();
    } catch (const CLI::Error&) {
    }
  }
  for (const auto& [param_name, param] : method.params) {
    // Parameters already declared as positionals are skipped, so that one parameter does not get
    // two ways to be given.
    if (std::ranges::find(method.positional, param_name) != method.positional.end()) continue;
    add_param_option(t, app, param_name, param);
  }
}

void add_method_commands(Tree& t, CLI::App* group,
                         const std::map<std::string, MethodDef>& methods) {
  for (const auto& [name, method] : methods) build_method_command(t, group, name, method);
}

void add_schema_groups(Tree& t, const DiscoverySchema& schema) {
  CLI::App* root = &t.root();
  for (const auto& [resource_name, resource] : schema.resources) {
    // A built-in command keeps its name: the first command declared under a name is the one a
    // word selects, so a resource of the same name could never be reached.
    const auto existing =
        root->get_subcommands([&](const CLI::App* sub) { return sub->check_name(resource_name); });
    // check_name() sees the names declared so far, which is why the built-in commands have to be
    // added before this runs. The hidden `_complete` blocks its name as well.
    if (!existing.empty()) continue;
    CLI::App* group = t.command(root, resource_name, resource.description);
    group->require_subcommand(1);
    t.help_when_empty(group);
    // A subresource wins a name that is also one of the resource's methods.
    std::map<std::string, MethodDef> methods = resource.methods;
    // The schema is const and its method map may hold names that a subresource uses too, so the
    // names are removed from a copy.
    for (const auto& [sub_name, sub] : resource.subresources) methods.erase(sub_name);
    add_method_commands(t, group, methods);
    for (const auto& [sub_name, sub] : resource.subresources) {
      CLI::App* nested = t.command(group, sub_name, sub.description.value_or(""));
      nested->require_subcommand(1);
      t.help_when_empty(nested);
      // "_none" marks a subresource without a parent id. Otherwise the id comes right after the
      // subresource name and before the method, as in `tarnbeck <resource> <subresource> <id>
      // list`. Its value lands in the CommandMatch of the nested group, one level above that of
      // the method.
      if (sub.parent_param != "_none") {
        positional(nested, sub.parent_param,
                   fmt::format("{} of the parent {} resource; discover it with `tarnbeck {} list "
                               "--json`",
                               sub.parent_param, resource_name, resource_name))
            ->required();
      }
      add_method_commands(t, nested, sub.methods);
    }
  }
}

// A null schema gives the built-in commands alone. The order matters: schema groups come after the
// built-ins, which keep their names, and the help commands come after both, so that schema groups
// get one too. CLI::Error from a schema that CLI11 refuses is passed on to the caller.
std::unique_ptr<Tree> build_command_tree(const DiscoverySchema* schema,
                                         std::optional<std::string> api_url_env) {
  auto tree = std::make_unique<Tree>(std::move(api_url_env));
  add_account_commands(*tree);
  add_config_and_discovery(*tree);
  add_maintenance_head(*tree);
  add_epk(*tree);
  add_agent_and_services(*tree);
  add_file_commands(*tree);
  build_sync_command(*tree);
  add_tail_commands(*tree);
  if (schema != nullptr) add_schema_groups(*tree, *schema);
  tree->add_help_commands(&tree->root());
  // Set last: subcommands copy the footer of their parent when they are created.
  tree->root().footer(kRootAfterHelp);
  return tree;
}

// ---- Reading a parse ---------------------------------------------------------------------------

std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
  // Follows the selected command of each level down from the root, which is not part of the
  // result. For `tarnbeck link publish x` it returns link and publish; with no command it is
  // empty. The handlers in parse_command_line call it after a failed parse too, to learn how far
  // the parser got.
  std::vector<const CLI::App*> chain;
  const CLI::App* at = &root;
  for (;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) return chain;
    at = subs.front();
    chain.push_back(at);
  }
}

// The first "--name=value" word, before any "--", whose name is a switch of the selected
// commands: the parser takes "--yes=true" and "--yes={}" as a plain "--yes", but a switch takes
// no value. A name that some selected command takes a value under is left to the parser.
std::optional<std::string> switch_given_a_value(const std::vector<std::string>& args,
                                                const CLI::App& root,
                                                const std::vector<const CLI::App*>& chain) {
  // The root is included, since a global switch may be written before the command. Only long names
  // are compared.
  std::vector<const CLI::App*> apps = {&root};
  apps.insert(apps.end(), chain.begin(), chain.end());
  for (const std::string& word : args) {
    if (word == "--") return std::nullopt;
    const std::size_t eq = word.find('=');
    // An equals sign at position 2 means the word is "--=...", with no name before it. For
    // "--json=yes" it is at 6, and the name is the 4 characters "json".
    if (!word.starts_with("--") || eq == std::string::npos || eq == 2) continue;
    const std::string name = word.substr(2, eq - 2);
    bool is_switch = false;
    bool takes_value = false;
    for (const CLI::App* app : apps) {
      for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_positional() || !opt->check_lname(name)) continue;
        (opt->get_expected_max() == 0 ? is_switch : takes_value) = true;
      }
    }
    if (is_switch && !takes_value) return name;
  }
  return std::nullopt;
}

std::string path_text(const std::vector<const CLI::App*>& chain) {
  std::string text = kProgramName;
  for (const CLI::App* app : chain) text += " " + app->get_name();
  return text;
}

bool is_global(std::string_view id) {
  return std::ranges::find(kGlobalIds, id) != kGlobalIds.end();
}

// Sorts the options of one command into flags, with their counts, and values, as text. An option
// that was not given and has no default leaves no entry, so CommandMatch::value() returns nothing
// for it.
CommandMatch read_match(const Tree& tree, const CLI::App& app) {
  CommandMatch match;
  match.name = app.get_name();
  for (const CLI::Option* opt : app.get_options()) {
    if (opt == app.get_help_ptr() || opt == app.get_help_all_ptr()) continue;
    const std::string* generated = tree.id_of(opt);
    const std::string& id = generated != nullptr ? *generated : opt->get_single_name();
    // The test for a global name applies only to options without a generated id. A schema
    // parameter called "output" with the flag "--format" is therefore kept under "output" and not
    // taken for the global option.
    if (generated == nullptr && is_global(id)) continue;
    if (opt->get_expected_max() == 0) {
      if (opt->count() > 0) match.flags[id] = opt->count();
    } else if (opt->count() > 0) {
      match.values[id] = opt->results().back();
    } else if (tree.has_default(opt)) {
      match.values[id] = opt->get_default_str();
    }
  }
  return match;
}

// Goes from the root down to the last command. For --output and --api-url the deepest one given
// wins, a switch counts if any level has it, and --verbose adds up: `tarnbeck -v ls -vv` gives 3.
GlobalOptions read_globals(const CLI::App& root, const std::vector<const CLI::App*>& chain,
                           const std::optional<std::string>& api_url_env) {
  GlobalOptions globals;
  std::vector<const CLI::App*> levels{&root};
  levels.insert(levels.end(), chain.begin(), chain.end());
  for (const CLI::App* app : levels) {
    auto given = [app](const char* name) -> const CLI::Option* {
      const CLI::Option* opt = app->get_option_no_throw(name);
      return opt != nullptr && opt->count() > 0 ? opt : nullptr;
    };
    if (auto* o = given("--output")) globals.output = o->results().back();
    if (given("--json")) globals.json = true;
    if (given("--dry-run")) globals.dry_run = true;
    if (auto* o = given("--api-url")) {
      globals.api_url = o->results().back();
      globals.api_url_given = true;
    }
    if (given("--wide")) globals.wide = true;
    if (auto* o = given("--verbose")) globals.verbose += o->count();
    if (given("--quiet")) globals.quiet = true;
  }
  // The environment applies only if no level gave --api-url. api_url_given stays false in that
  // case, so a caller can tell the two sources apart.
  if (!globals.api_url) globals.api_url = api_url_env;
  return globals;
}

std::string usage_error(const Tree& tree, std::string_view message, const CLI::App& app,
                        const std::string& path) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                     tree.formatter().make_usage(&app, path));
}

// The help of |app|, the long form with its long description.
std::string help_text(const Tree& tree, const CLI::App& app, const std::string& path,
                      bool long_form) {
  // The formatter prints whatever description the app holds, so the long text is swapped in for
  // the call and the short one put back. The cast needs an app that belongs to a non-const Tree,
  // which is what build_command_tree creates.
  CLI::App& target = const_cast<CLI::App&>(app);
  const std::string about = target.get_description();
  const std::string* long_about = long_form ? tree.long_about_of(&app) : nullptr;
  if (long_about != nullptr) target.description(*long_about);
  std::string text = target.get_formatter()->make_help(&target, path, CLI::AppFormatMode::Normal);
  if (long_about != nullptr) target.description(about);
  return text;
}

std::variant<ParsedLine, ParseExit> answer_help_command(const Tree& tree,
                                                        const std::vector<const CLI::App*>& chain,
                                                        const CommandMatch& help) {
  // Expects "help" as the last element of a non-empty chain and drops it. For `tarnbeck link help
  // publish` the search starts at link, and the topic "publish" leads to the path "link publish".
  // Without topics the target is the group itself.
  std::vector<const CLI::App*> path(chain.begin(), chain.end() - 1);
  const CLI::App* target = path.empty() ? &const_cast<Tree&>(tree).root() : path.back();
  // Read from the option, because the CommandMatch keeps only the last word of an option with
  // several values.
  const std::vector<std::string> topics = chain.back()->get_option_no_throw("command")->results();
  for (const std::string& topic : topics) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands({})) {
      if (sub->check_name(topic)) next = sub;
    }
    if (next == nullptr) {
      // The usage shown is that of the deepest command found so far: `tarnbeck help link nope`
      // prints the usage of link and exits with 2.
      return ParseExit{2,
                       {},
                       usage_error(tree, fmt::format("unrecognized subcommand '{}'", topic),
                                   *target, path_text(path))};
    }
    target = next;
    path.push_back(next);
  }
  (void)help;
  return ParseExit{0, help_text(tree, *target, path_text(path), true), {}};
}

}  // namespace

std::optional<std::string> CommandMatch::value(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Joins the names with single spaces, as in "link publish". Option values and positionals are not
// part of it, and it is empty when no command was selected.
std::string ParsedLine::command_path() const {
  std::string text;
  for (const auto& match : path) {
    if (!text.empty()) text += " ";
    text += match.name;
  }
  return text;
}

// Kept by hand beside the tree: a new command at the root has to be added here as well. Hidden
// `_complete` is listed; aliases, subcommands and the generated `help` are not.
const std::vector<std::string>& builtin_command_names() {
  static const std::vector<std::string> names = {
      "login",   "pair",    "unpair", "logout",   "whoami", "config",      "discovery",
      "version", "doctor",  "epk",    "update",   "agent",  "gui",         "uninstall",
      "restart", "service", "run",    "checksum", "rm",     "watch",       "cp",
      "mv",      "ls",      "link",   "sync",     "status", "completions", "_complete"};
  return names;
}

// Follows the words down the tree by name, without running the parser, and reports what could come
// next. Nothing is checked for being complete, so a half-typed line works.
CommandOffer command_offer(const std::vector<std::string>& words, const DiscoverySchema* schema) {
  std::unique_ptr<Tree> tree;
  try {
    tree = build_command_tree(schema, std::nullopt);
  } catch (const CLI::Error&) {
    // A schema that CLI11 refuses must not take the built-in commands away, so the offer falls
    // back to those.
    tree = build_command_tree(nullptr, std::nullopt);
  }
  auto shown_subs = [](const CLI::App* app) {
    return app->get_subcommands(
        [](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); });
  };
  const CLI::App* at = &tree->root();
  CommandOffer offer;
  for (const std::string& word : words) {
    if (word.empty() || word.starts_with('-')) continue;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : shown_subs(at)) {
      if (sub->check_name(word)) {
        next = sub;
        break;
      }
    }
    if (next != nullptr) {
      at = next;
    } else if (at == &tree->root()) {
      // An unknown first word leaves the offer as it was created. Deeper down, an unknown word is
      // taken as a positional or an option's value and passed over: "link publish a:b/c" still
      // ends at publish.
      return offer;
    }
  }
  // An empty list counts as found at the root. A list holding only options, such as "--json", does
  // not, though the root's subcommands and options are still filled in.
  offer.found = at != &tree->root() || words.empty();
  for (const CLI::App* sub : shown_subs(at)) offer.subcommands.push_back(sub->get_name());
  for (const CLI::Option* opt : at->get_options()) {
    if (opt->get_group().empty()) continue;
    if (opt->get_positional()) {
      offer.takes_positionals = true;
      continue;
    }
    for (const std::string& l : opt->get_lnames()) offer.options.push_back("--" + l);
    for (const std::string& sn : opt->get_snames()) offer.options.push_back("-" + sn);
  }
  return offer;
}

// Builds a tree only to see whether CLI11 accepts the names in the schema, then drops it.
// parse_command_line builds its tree outside its try block, so a schema that fails here would make
// it throw.
bool schema_builds_command_tree(const DiscoverySchema& schema) {
  try {
    (void)build_command_tree(&schema, std::nullopt);
    return true;
  } catch (const CLI::Error&) {
    return false;
  }
}

std::variant<ParsedLine, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                       const DiscoverySchema* schema,
                                                       const config::EnvLookup& env) {
  // Built anew for each call, as a parse leaves marks on the tree. Extra words are allowed on the
  // root only after this, because subcommands copy that setting when they are created and would
  // otherwise accept extra words too.
  auto tree = build_command_tree(schema, config::env_text(env, "TARNBECK_API_URL"));
  CLI::App& root = tree->root();
  // Unknown first words reach the router; every command below refuses extra words itself.
  root.allow_extras(true);

  // CLI11 takes the words of a vector from its end, so they have to be passed in reverse. The
  // original order is still needed for switch_given_a_value().
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const HelpWhenEmpty& empty) {
    const auto chain = selected_chain(root);
    // Exit code 2 and the error text field, as for a usage error, since the line lacked a command;
    // a help the user asked for exits with 0.
    return ParseExit{2, {}, help_text(*tree, *empty.app, path_text(chain), false)};
  } catch (const CLI::CallForHelp&) {
    const auto chain = selected_chain(root);
    const CLI::App& at = chain.empty() ? root : *chain.back();
    return ParseExit{0, help_text(*tree, at, path_text(chain), false), {}};
  } catch (const CLI::CallForAllHelp&) {
    const auto chain = selected_chain(root);
    const CLI::App& at = chain.empty() ? root : *chain.back();
    return ParseExit{0, help_text(*tree, at, path_text(chain), true), {}};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, fmt::format("{} {}\n", kProgramName, agent_version()), {}};
  } catch (const CLI::ParseError& e) {
    // Has to stay below the help and version handlers: those CLI11 types derive from ParseError,
    // and this one would otherwise report a request for help as an error.
    const auto chain = selected_chain(root);
    const CLI::App& at = chain.empty() ? root : *chain.back();
    return ParseExit{2, {}, usage_error(*tree, e.what(), at, path_text(chain))};
  }

  const auto chain = selected_chain(root);
  // Runs only after a successful parse, as it needs the selected commands to know which names are
  // switches. The parser has already accepted such a word by then.
  if (auto name = switch_given_a_value(args, root, chain)) {
    const CLI::App& at = chain.empty() ? root : *chain.back();
    return ParseExit{2,
                     {},
                     usage_error(*tree, CLI::ArgumentMismatch::FlagOverride(*name).what(), at,
                                 path_text(chain))};
  }
  ParsedLine line;
  line.unknown = root.remaining();
  // Leftover words are passed on only if no command was selected and the first one is not an
  // option: `tarnbeck foo bar` returns both in unknown. `tarnbeck foo login` and `tarnbeck
  // --bogus` end here as usage errors.
  if (!line.unknown.empty() && (!chain.empty() || line.unknown.front().starts_with("-"))) {
    const CLI::App& at = chain.empty() ? root : *chain.back();
    return ParseExit{
        2,
        {},
        usage_error(*tree, fmt::format("unexpected argument '{}'", line.unknown.front()), at,
                    path_text(chain))};
  }
  line.build_id = root.get_option("--build-id")->count() > 0;
  line.globals = read_globals(root, chain, tree->api_url_env());
  for (const CLI::App* app : chain) line.path.push_back(read_match(*tree, *app));
  // `help` under a group, or with a command named, prints that help; `tarnbeck help` alone is a
  // command of its own.
  if (!chain.empty() && chain.back()->get_name() == "help" &&
      (chain.size() > 1 || !chain.back()->get_option_no_throw("command")->results().empty())) {
    return answer_help_command(*tree, chain, line.path.back());
  }
  // The path has one entry per command level and is empty when no command was selected. `tarnbeck
  // help` alone also arrives here, with the path "help".
  return line;
}

}  // namespace tarnbeck::cli
