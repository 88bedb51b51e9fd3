#include "apps/endpoint/cli/commands/builtin_commands.h"

#include <cstdio>
#include <iostream>

#include "apps/endpoint/cli/commands/completions.h"
#include "apps/endpoint/cli/commands/copy_commands.h"
#include "apps/endpoint/cli/commands/entry.h"
#include "apps/endpoint/cli/commands/file_commands.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "core/base/version.h"
#include "core/updater/slots.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace {

void write_to_builtin_commands(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

CommandContext make_context(const BuiltinRun& run) {
  CommandContext ctx;
  ctx.config_dir = config::config_dir(*run.locations);
  ctx.config_file = config::config_path(*run.locations);
  ctx.slots_root = updater::update_slots_dir(*run.locations).value_or(ctx.config_dir / "bin");
  ctx.cloud = with_api_url(*run.locations, run.api_url);
  ctx.output = run.output;
  ctx.dry_run = run.dry_run;
  ctx.schema = run.schema;
  ctx.stdin_terminal = platform::stdin_is_terminal();
  ctx.stderr_terminal = platform::stderr_is_terminal();
  ctx.out = [](std::string_view t) { write_to_builtin_commands(stdout, t); };
  ctx.err = [](std::string_view t) { write_to_builtin_commands(stderr, t); };
  ctx.in = &std::cin;
  return ctx;
}

// `_complete <partial>`: the candidates for the word, one a line.
void run_complete(const CommandContext& ctx, const CommandMatch& matches) {
  const auto cache = load_completion_cache(ctx.config_dir);
  ShareBrowsers browsers;
  browsers.agent = &ctx.agent;
  if (auto config = load_cli_config(ctx.cloud)) browsers.own_endpoint = config->endpoint_name;
  browsers.remote = [&ctx](const std::string& endpoint, const std::string& share,
                           const std::string& dir) {
    return browse_for_completion(ctx.cloud, endpoint, share, dir);
  };
  std::string text;
  for (const auto& c :
       complete_words(matches.value("partial").value_or(""), ctx.schema, cache, browsers)) {
    text += c + "\n";
  }
  ctx.out(text);
}

}  // namespace

std::optional<Result<void>> run_builtin_command(const ParsedLine& line, const BuiltinRun& run) {
  if (line.path.empty()) return std::nullopt;
  const std::string& top = line.path.front().name;
  const CommandMatch& leaf = line.path.back();
  const bool service_status = top == "service" && line.path.size() == 2 && leaf.name == "status";
  static const char* const kOwn[] = {"status",   "completions", "_complete", "ls",   "rm",
                                     "checksum", "cp",          "mv",        "watch"};
  if (!service_status && std::find(std::begin(kOwn), std::end(kOwn), top) == std::end(kOwn)) {
    return std::nullopt;
  }
  const CommandContext ctx = make_context(run);
  if (top == "status" || service_status) {
    return show_daemon_status(ctx.agent, ctx.output, version_string(agent_version()), ctx.out,
                              ctx.err);
  }
  if (top == "completions") return run_completions(leaf.value("shell"), run.schema, ctx.out);
  if (top == "_complete") {
    run_complete(ctx, leaf);
    return Result<void>(ok());
  }
  if (top == "ls") return run_ls(ctx, leaf);
  if (top == "rm") return run_rm(ctx, leaf);
  if (top == "checksum") return run_checksum(ctx, leaf);
  if (top == "cp") return run_cp(ctx, leaf);
  if (top == "mv") return run_mv(ctx, leaf);
  return run_watch(ctx);
}

}  // namespace tarnbeck::cli
