#include "apps/endpoint/cli/commands/account_dispatch.h"

#include <cstdio>
#include <thread>

#include "apps/endpoint/cli/commands/account_commands.h"
#include "apps/endpoint/cli/commands/entry.h"
#include "apps/endpoint/cli/commands/epk_commands.h"
#include "apps/endpoint/cli/commands/link_commands.h"
#include "apps/endpoint/cli/commands/output.h"
#include "apps/endpoint/cli/commands/service_commands.h"
#include "apps/endpoint/cli/commands/start_screen.h"
#include "apps/endpoint/cli/commands/sync_commands.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "core/base/version.h"
#include "core/updater/slots.h"
#include "platform/process.h"
#include "platform/terminal_input.h"

namespace tarnbeck::cli {

namespace {

void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }
void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The start screen of `tarnbeck` given without a command.
void show_start_screen(const config::LocationContext& ctx) {
  auto config = load_cli_config(ctx);
  auto slots = updater::update_slots_dir(ctx);
  write_out(start_screen_text(version_string(agent_version()),
                              config && config->endpoint_token.has_value(),
                              agent_installed(slots ? std::optional(*slots) : std::nullopt)));
}

}  // namespace

std::optional<Result<void>> run_account_command(const ParsedLine& line, const BuiltinRun& run,
                                                bool wide) {
  const config::LocationContext ctx = with_api_url(*run.locations, run.api_url);
  // `tarnbeck help` alone shows the same start screen as `tarnbeck`; with a command named, the
  // parser has printed that command's help already.
  const bool start_screen =
      line.path.empty() || (line.path.size() == 1 && line.path.front().name == "help");
  if (start_screen) {
    if (!line.unknown.empty()) return std::nullopt;
    show_start_screen(ctx);
    return Result<void>(ok());
  }
  const std::string& top = line.path.front().name;
  const CommandMatch* sub = line.path.size() > 1 ? &line.path[1] : nullptr;
  const std::string output = run.output;
  auto render = [output, wide](const nlohmann::json& value,
                               const std::vector<std::string>& columns) {
    render_output(value, output, columns, wide);
  };
  AccountIo account{write_out, write_err, sleep_for, nullptr, is_service_installed(ctx)};
  account.apply_credentials = [ctx] {
    apply_new_credentials(
        ctx,
        [&ctx] {
          return restart_supervisor(ctx, false, ServiceIo{write_out, write_err});
        },
        write_out, write_err);
  };
  if (top == "login") return run_login(ctx, account);
  if (top == "pair") return run_pair(ctx, line.path.front().flag("force"), account);
  if (top == "unpair") {
    return run_unpair(ctx, line.path.front().flag("local-only"), DaemonClient(), account);
  }
  if (top == "logout") return run_logout(ctx, account);
  if (top == "whoami") {
    render(whoami_record(ctx, account), whoami_columns());
    return Result<void>(ok());
  }
  if (top == "epk" &&
      (sub == nullptr || (sub->name != "sign-request" && sub->name != "sign-task"))) {
    EpkIo io{write_out, write_err, platform::stdin_is_terminal(),
             [] { return platform::read_stdin_line(false); }};
    return run_epk_command(sub, agent_config_path(ctx), DaemonClient(), io);
  }
  if (top == "link") {
    LinkIo io{write_out,
              write_err,
              [](bool hide) { return platform::read_stdin_line(hide); },
              sleep_for,
              render,
              output,
              platform::stderr_is_terminal()};
    return run_link_command(ctx, sub, io);
  }
  if (top == "sync") {
    SyncIo io{write_out, write_err, [] { return platform::read_stdin_line(false); }, render};
    return run_sync_command(ctx, line.path.front(), sub, io);
  }
  return std::nullopt;
}

}  // namespace tarnbeck::cli
