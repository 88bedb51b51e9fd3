#include "apps/endpoint/agent/agent_main.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "apps/endpoint/agent/cli.h"
#include "apps/endpoint/agent/console.h"
#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "apps/endpoint/agent/start_endpoint.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "core/config/api_url_check.h"
#include "core/config/config_location.h"
#include "core/config/config_store.h"
#include "core/config/locations.h"
#include "core/sharelink/share_link_cli.h"
#include "core/updater/slots.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

LogFilter agent_log_filter(const std::optional<std::string>& env_value) {
  LogFilter filter;
  if (env_value) filter = LogFilter::parse_lenient(*env_value);
  if (filter.empty()) filter = *LogFilter::parse("error");
  (void)filter.add_directive("tarnbeck=info");
  return filter;
}

std::string resolve_api_url(const std::string& cli_value, const config::EndpointConfig& config) {
  if (cli_value != config::kBuiltinApiUrl) return cli_value;
  if (!config.api_url.empty()) return config.api_url;
  return config::kBuiltinApiUrl;
}

std::string api_url_setting(const std::string& cli_value, const std::string& cli_setting,
                            const config::EndpointConfig& config,
                            const std::filesystem::path& config_path) {
  if (cli_value != config::kBuiltinApiUrl) {
    return cli_setting.empty() ? std::string("--api-url") : cli_setting;
  }
  if (!config.api_url.empty()) return "api_url in " + config_path.string();
  return "the built-in API URL";
}

Result<config::EndpointConfig> load_startup_config(const std::filesystem::path& config_path) {
  auto loaded = config::load_config(config_path);
  if (loaded) return loaded;
  if (config::config_error_kind(loaded.error()) == config::ConfigErrorKind::kNotFound) {
    return config::default_endpoint_config();
  }
  return std::move(loaded).error().wrap(
      fmt::format("Cannot use the configuration file {} (it is left as it is; pairing starts "
                  "only when there is no such file)",
                  config_path.string()));
}

std::string format_entry_error(const Error& error) {
  // The outermost context is the headline; the message and inner contexts are its causes.
  std::vector<std::string> chain(error.context.rbegin(), error.context.rend());
  chain.push_back(error.message);
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += numbered ? fmt::format("    {}: {}\n", i - 1, chain[i]) : "    " + chain[i] + "\n";
    }
  }
  return out;
}

namespace {

// How long the runtime goes on with work already under way once the command has ended.
constexpr std::chrono::milliseconds kAgentShutdownDrain{1000};

asio::awaitable<Result<int>> async_main(Cli cli, config::EndpointConfig config,
                                        std::filesystem::path config_path, std::string api_url) {
  if (auto* dev = std::get_if<DevCommand>(&*cli.command)) {
    StartInputs inputs;
    inputs.api_url = std::move(api_url);
    inputs.config = std::move(config);
    inputs.config_path = std::move(config_path);
    inputs.name = dev->name;
    inputs.shares_config_path = cli.drives_config;
    co_return co_await start_endpoint(std::move(inputs));
  }
  const auto& share_link = std::get<ShareLinkSubcommand>(*cli.command);
  sharelink::ShareLinkCliCommand command;
  if (const auto* upload = std::get_if<ShareLinkUpload>(&share_link.command)) {
    command.kind = sharelink::ShareLinkCliCommand::Kind::kUpload;
    command.source = upload->source;
    command.presigned_url = upload->presigned_url;
  } else if (const auto* multipart = std::get_if<ShareLinkUploadMultipart>(&share_link.command)) {
    command.kind = sharelink::ShareLinkCliCommand::Kind::kUploadMultipart;
    command.source = multipart->source;
    command.part_size = multipart->part_size;
    command.part_urls_file = multipart->part_urls_file;
  } else {
    command.kind = sharelink::ShareLinkCliCommand::Kind::kCalculateZipSize;
    command.source = std::get<ShareLinkCalculateZipSize>(share_link.command).source;
  }
  std::expected<void, std::string> done =
      co_await sharelink::run_share_link_cli(std::move(command));
  if (!done) co_return Error(Errc::kInvalidInput, std::move(done).error());
  co_return kExitOk;
}

}  // namespace

int agent_main(int argc, char** argv) {
  // Logging first, before the command line is looked at.
  (void)install_log_output(LogOutput{{}, LogColor::kUnlessNoColor, true});
  set_log_filter(agent_log_filter(config::env_text(config::process_env(), "TARNBECK_LOG")));

  // The web port's listener a supervisor may have handed over goes to no program this one starts.
  platform::keep_handed_listener_from_children(
      config::env_text(config::process_env(), platform::kHandedListenerEnv));

  Cli cli = parse_command_line(argc, argv);
  // Probes that end the process: the build, and the hand-over this build takes (asked together
  // by a supervisor, so that a stand-in answering only the first says nothing of the second).
  if (cli.build_id || cli.takes_web_listener) {
    if (cli.build_id) print_line(build_id());
    if (cli.takes_web_listener) print_line(platform::kHandedListenerEnv);
    return kExitOk;
  }
  if (!cli.command) {
    const std::string text = subcommand_required_error();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitUsage;
  }

  // Before anything else is read: tell when the update slots hold another build than this one.
  if (std::holds_alternative<DevCommand>(*cli.command)) updater::redirect_to_active_slot();

  const std::filesystem::path config_path = cli.config ? *cli.config : config::config_path();
  // Where the configuration cannot be kept, say so now, before a setup server or a pairing
  // would end up writing nowhere.
  if (std::holds_alternative<DevCommand>(*cli.command)) {
    if (auto usable = config::check_config_location(config_path); !usable) {
      const std::string text = format_entry_error(usable.error());
      std::fwrite(text.data(), 1, text.size(), stderr);
      return kExitError;
    }
  }
  auto loaded = load_startup_config(config_path);
  if (!loaded) {
    const std::string text = format_entry_error(loaded.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitError;
  }
  config::EndpointConfig config = std::move(*loaded);
  std::string api_url = resolve_api_url(cli.api_url, config);
  if (auto allowed = config::check_api_url(
          api_url, api_url_setting(cli.api_url, cli.api_url_setting, config, config_path));
      !allowed) {
    const std::string text = format_entry_error(allowed.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitError;
  }

  // One thread runs the asynchronous runtime; blocking work has pools of its own. With a
  // thread per processor every hand-off between coroutines, strands and pools woke another
  // idle thread (a futex wake and a task switch per post), which cost the agent more than the
  // work itself: a first sync of 2,000 small files took twice as long, a 1 GiB copy 1.7x.
  asio::io_context runtime(1);
  Result<int> outcome = Error(Errc::kInternal, "the command did not finish");
  bool finished = false;
  asio::co_spawn(runtime,
                 async_main(std::move(cli), std::move(config), config_path, std::move(api_url)),
                 [&](std::exception_ptr e, Result<int> result) {
                   outcome = e ? Result<int>(error_from_exception(e)) : std::move(result);
                   finished = true;
                 });
  while (!finished && runtime.run_one() > 0) {
  }
  // The command has ended. What its shutdown already set going (closed channels waking their
  // waiters, the tasks those wake-ups end) runs to its end, for a bounded time, so that those
  // tasks let go of what they hold before the runtime is destroyed.
  const auto drain_end = std::chrono::steady_clock::now() + kAgentShutdownDrain;
  while (std::chrono::steady_clock::now() < drain_end && runtime.poll_one() > 0) {
  }
  runtime.stop();
  flush_log();

  if (!outcome) {
    const std::string text = format_entry_error(outcome.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return kExitError;
  }
  return *outcome;
}

}  // namespace tarnbeck::agent
