#include "apps/endpoint/cli/commands/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "apps/endpoint/cli/commands/account_dispatch.h"
#include "apps/endpoint/cli/commands/api_command.h"
#include "apps/endpoint/cli/commands/builtin_commands.h"
#include "apps/endpoint/cli/commands/command_values.h"
#include "apps/endpoint/cli/commands/config_command.h"
#include "apps/endpoint/cli/commands/desktop_commands.h"
#include "apps/endpoint/cli/commands/discovery_cache.h"
#include "apps/endpoint/cli/commands/discovery_command.h"
#include "apps/endpoint/cli/commands/doctor.h"
#include "apps/endpoint/cli/commands/entry.h"
#include "apps/endpoint/cli/commands/output.h"
#include "apps/endpoint/cli/commands/service_commands.h"
#include "apps/endpoint/cli/commands/uninstall_command.h"
#include "apps/endpoint/cli/commands/update_notice.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/startup_config.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "core/base/log.h"
#include "core/base/log_filter.h"
#include "core/base/redact.h"
#include "core/base/version.h"
#include "core/config/web_port_file.h"
#include "platform/process.h"
#include "platform/terminal_input.h"

namespace tarnbeck::cli {

namespace {

constexpr char kLogTarget[] = "tarnbeck::cli";

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What start-up gathers for the commands.
struct RunState {
  StartupConfig config;
  const config::LocationContext* locations = nullptr;
  std::string api_url;  // --api-url, else the start-up choice
  std::string output;
  bool dry_run = false;
  bool wide = false;
};

Result<void> print_version(const RunState& run) {
  write_out(fmt::format("{}\n  service: {}\n", version_text(),
                        api_environment_label(config_api_base_url(run.config))));
  return ok();
}

Result<void> print_result(Result<std::string> text) {
  if (!text) return std::move(text).error();
  write_out(*text);
  return ok();
}

Result<void> dispatch(const RouterInputs& inputs, const ParsedLine& line, const RunState& run,
                      const DiscoverySchema* schema) {
  const BuiltinRun builtin{run.locations, run.api_url, run.output, run.dry_run, schema};
  if (auto handled = run_account_command(line, builtin, run.wide)) return std::move(*handled);
  if (line.path.empty()) {
    if (!line.unknown.empty()) {
      if (schema == nullptr) return Error(Errc::kUnavailable, kSchemaUnavailable);
      // With a schema every resource is a command of the tree, so a name the parser left over
      // is none of them.
      return Error(Errc::kInvalidInput, fmt::format("Unknown resource: {}", line.unknown.front()));
    }
    return Error(Errc::kUnavailable, not_available_message(kProgramName));
  }
  const std::string& top = line.path.front().name;
  const CommandMatch* sub = line.path.size() > 1 ? &line.path[1] : nullptr;
  if (top == "version") return print_version(run);
  if (auto handled = run_builtin_command(line, builtin)) return std::move(*handled);
  if (top == "discovery") {
    return print_result(run_discovery_command(sub, inputs.locations, run.api_url, write_out));
  }
  if (schema != nullptr && schema->resources.contains(top) &&
      std::ranges::find(builtin_command_names(), top) == builtin_command_names().end()) {
    ApiCommandIo io;
    io.err = write_err;
    io.out = write_out;
    io.read_line = [] { return platform::read_stdin_line(false); };
    io.render = [&run](const nlohmann::json& body, const std::vector<std::string>& columns) {
      render_output(body, run.output, columns, run.wide);
    };
    return run_schema_command(*schema, line, ApiRun{run.api_url, run.dry_run}, inputs.locations,
                              io);
  }
  if (top == "epk" && sub != nullptr && sub->name == "sign-request") {
    return print_result(run_sign_request_command(*sub, inputs.locations));
  }
  if (top == "epk" && sub != nullptr && sub->name == "sign-task") {
    return print_result(run_sign_task_command(*sub, inputs.locations));
  }
  // The agent's builds come from the download host of the configured cloud, whatever this run
  // was pointed at.
  if (top == "agent") {
    const AgentCommandIo io{write_out, write_err};
    return run_agent(sub != nullptr ? std::string_view(sub->name) : std::string_view(),
                     inputs.locations, config_api_base_url(run.config), io);
  }
  if (top == "update") {
    const AgentCommandIo io{write_out, write_err};
    return run_update(inputs.locations, config_api_base_url(run.config), io);
  }
  if (top == "service") {
    return run_service(sub, inputs.locations, run.api_url, ServiceIo{write_out, write_err});
  }
  if (top == "uninstall") {
    const UninstallIo io{write_out, write_err, [] { return platform::read_stdin_line(false); }};
    return run_uninstall(inputs.locations, line.path.front().flag("yes"),
                         line.path.front().flag("purge"), io);
  }
  if (top == "restart") {
    return restart_supervisor(inputs.locations, line.path.front().flag("with-web"),
                              ServiceIo{write_out, write_err});
  }
  if (top == "config") {
    return print_result(
        run_config_command(sub, inputs.locations, [] { return platform::read_stdin_line(true); }));
  }
  if (top == "gui") {
    return run_gui(sub != nullptr ? std::string_view(sub->name) : std::string_view(),
                   inputs.locations, run.api_url, write_err);
  }
  if (top == "run") {
    return run_platform_start(line.path.front(), inputs.locations, run.api_url,
                              ServiceIo{write_out, write_err});
  }
  if (top == "doctor") {
    run_doctor(inputs.locations, run.api_url, line.path.front().flag("fix"), write_out);
    return ok();
  }
  return Error(Errc::kUnavailable, not_available_message(line.command_path()));
}

Result<void> run_matched_command(const RouterInputs& inputs, const ParsedLine& line,
                                 const StartupConfig& config, const std::string& startup_api_url,
                                 const DiscoverySchema* schema) {
  if (line.build_id) {
    write_out(fmt::format("{}\n", build_id()));
    return ok();
  }
  RunState run;
  run.config = config;
  run.locations = &inputs.locations;
  run.output = choose_output_format(line.globals, inputs.stdout_terminal);
  run.dry_run = line.globals.dry_run;
  run.wide = line.globals.wide;
  run.api_url = run_api_url(line.globals, startup_api_url);

  (void)set_log_filter(choose_log_filter(line.globals, inputs.locations.env));
  EP_LOG_DEBUG(kLogTarget, "command `{}`: output {}, wide {}, dry run {}",
               line.path.empty() ? std::string() : line.command_path(), run.output, run.wide,
               run.dry_run);
  EP_LOG_DEBUG(kLogTarget, "API base URL: {}", url_for_log(run.api_url));

  if (update_notice_wanted(line, inputs.stderr_terminal)) {
    const auto port = config::agent_web_port(inputs.locations);
    if (hint_names_newer_build(probe_update_hint(port, kUpdateProbeTimeout), build_id())) {
      // Dim, unless the user asked for no colour at all.
      const bool color = !config::env_text(inputs.locations.env, "NO_COLOR").has_value();
      write_err(color ? fmt::format("\x1b[2m{}\x1b[0m\n", kUpdateNotice)
                      : fmt::format("{}\n", kUpdateNotice));
    }
  }
  return dispatch(inputs, line, run, schema);
}

}  // namespace

std::string url_for_log(std::string_view url) {
  std::string shown = redact_url_queries(url);
  const auto scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const auto host = scheme + 3;
    const auto end = shown.find_first_of("/?#", host);
    const auto at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
    if (at != std::string::npos && at >= host) shown.replace(host, at - host, kRedacted);
  }
  return shown;
}

std::string run_api_url(const GlobalOptions& globals, const std::string& startup_api_url) {
  // TARNBECK_API_URL already took part in the start-up choice, trimmed; the copy the parser
  // keeps of it is not used again, so blanks around it cannot reach a request.
  if (globals.api_url_given && globals.api_url) return *globals.api_url;
  return startup_api_url;
}

RouterInputs RouterInputs::from_process(int argc, char** argv) {
  RouterInputs inputs;
  inputs.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  inputs.locations = config::LocationContext::from_process();
  inputs.stdout_terminal = platform::stdout_is_terminal();
  inputs.stderr_terminal = platform::stderr_is_terminal();
  return inputs;
}

int exit_code_for_message(std::string_view message) {
  static constexpr std::array<std::string_view, 5> kSignInWords = {
      "Not logged in", "not paired", "login", "Unauthorized", "Session expired"};
  for (std::string_view word : kSignInWords) {
    if (message.find(word) != std::string_view::npos) return 2;
  }
  return 1;
}

std::string choose_output_format(const GlobalOptions& globals, bool stdout_terminal) {
  if (globals.json) return "json";
  if (globals.output == "auto") return stdout_terminal ? "table" : "json";
  return globals.output;
}

std::string choose_log_filter(const GlobalOptions& globals, const config::EnvLookup& env) {
  if (globals.quiet) return "error";
  if (globals.verbose == 1) return "tarnbeck=info";
  if (globals.verbose == 2) return "tarnbeck=debug";
  if (globals.verbose >= 3) return "tarnbeck=trace";
  if (auto text = config::env_text(env, "TARNBECK_LOG")) {
    auto filter = LogFilter::parse(*text);
    if (filter && !filter->empty()) return *text;
  }
  return "tarnbeck=info";
}

bool update_notice_wanted(const ParsedLine& line, bool stderr_terminal) {
  if (line.globals.json || line.globals.quiet || !stderr_terminal) return false;
  if (line.path.empty()) return !line.unknown.empty();
  const std::string& top = line.path.front().name;
  return top != "help" && top != "version" && top != "_complete" && top != "completions";
}

std::string not_available_message(std::string_view command) {
  return fmt::format("{}: not available in this build", command);
}

Result<int> route_command(const RouterInputs& inputs) {
  // Log lines go to standard error, so results on standard output stay clean for scripts. Until
  // the command line has chosen the run's filter nothing is written: the start-up steps below
  // (configuration, API base URL, discovery schema) say nothing to the user.
  (void)install_log_output(LogOutput{"/dev/stderr", LogColor::kNever, true});
  (void)set_log_filter(std::string_view("off"));
  // Start-up: the configuration (an unreadable one reads as empty) and the API base URL.
  const auto [config, startup_api_url] = startup_config_and_api_url(inputs.locations);
  // The API schema comes from the discovery cache or the cloud; without one the tree holds the
  // built-in commands only.
  std::optional<DiscoverySchema> loaded_schema;
  if (auto fetched = get_discovery_schema(inputs.locations, startup_api_url)) {
    loaded_schema = std::move(*fetched);
  } else {
    EP_LOG_DEBUG(kLogTarget, "Discovery unavailable: {}. Built-in commands only.",
                 outer_message(fetched.error()));
  }
  if (loaded_schema && !schema_builds_command_tree(*loaded_schema)) {
    EP_LOG_WARN(kLogTarget,
                "The API schema cannot be turned into commands. Built-in commands only.");
    loaded_schema.reset();
  }
  const DiscoverySchema* schema = loaded_schema ? &*loaded_schema : nullptr;

  auto parsed = parse_command_line(inputs.args, schema, inputs.locations.env);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_out(exit->out);
    write_err(exit->err);
    return exit->code;
  }
  const auto& line = std::get<ParsedLine>(parsed);
  EP_TRY(run_matched_command(inputs, line, config, startup_api_url, schema));
  return 0;
}

int exit_code_for_error(const RouterInputs& inputs) {
  auto result = route_command(inputs);
  if (result) return *result;
  const std::string message = outer_message(result.error());
  write_err(fmt::format("Error: {}\n", message));
  return exit_code_for_message(message);
}

}  // namespace tarnbeck::cli
