#include "apps/endpoint/agent/start_endpoint.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "apps/endpoint/agent/console.h"
#include "apps/endpoint/agent/daemon/daemon.h"
#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/agent/desktop_launch.h"
#include "apps/endpoint/agent/first_pair.h"
#include "apps/endpoint/agent/registration.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/locations.h"
#include "core/config/machine_facts.h"
#include "core/config/web_port_file.h"
#include "platform/process.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kStartEndpointLog[] = "tarnbeck_agent::start";
// The start of a configuration save that threw instead of returning its error.
constexpr char kConfigSaveFailed[] = "Saving the configuration failed";
}  // namespace

bool web_ui_mode(const config::EnvLookup& env) {
  if (auto value = config::env_text(env, "TARNBECK_WITH_WEB")) {
    const std::string_view v = config::trim_white_space(*value);
    return v == "1" || v == "on" || v == "yes" || v == "true" || v == "TRUE";
  }
  return true;  // desktop and NAS both default to the web interface
}

bool web_ui_mode() { return web_ui_mode(config::process_env()); }

std::string prompt_endpoint_name(const std::string& host_name) {
  if (!platform::stdin_is_terminal()) return host_name;
  std::fputs(fmt::format("Endpoint name [{}]: ", host_name).c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return host_name;
  const std::string_view trimmed = config::trim_white_space(line);
  return trimmed.empty() ? host_name : std::string(trimmed);
}

std::string save_machine_id(config::EndpointConfig& config, const std::filesystem::path& path) {
  if (config.machine_id) return *config.machine_id;
  auto saved = config::update_config(
      path, [](config::EndpointConfig& c) { return config::ensure_machine_id(c); });
  if (!saved) {
    print_err_line(
        fmt::format("Warning: Failed to save machine ID: {}", saved.error().to_string()));
    return config::ensure_machine_id(config);
  }
  config.machine_id = *saved;
  return *saved;
}

namespace {

// The folder that holds the configuration file |config_path|.
std::filesystem::path config_folder_of(const std::filesystem::path& config_path) {
  return config_path.has_parent_path() ? config_path.parent_path() : std::filesystem::path(".");
}

// In machine mode the desktop program of a signed-in user cannot read "config.toml" (root's
// alone): the port of the local web interface is published beside it in a file of its own.
// Only beside the agent's own configuration directory, never in a folder --config points into.
void publish_web_port_for_desktop(const std::filesystem::path& config_path, std::uint16_t port) {
  if (!config::is_machine_mode()) return;
  const std::filesystem::path dir = config_folder_of(config_path);
  std::error_code ec;
  if (!std::filesystem::equivalent(dir, config::config_dir(), ec) || ec) return;
  if (auto published = config::publish_web_port(dir, port); !published) {
    EP_LOG_WARN(kStartEndpointLog, "[StartEndpoint] Could not publish the web port in {}: {}",
                dir.string(), published.error().to_string());
  }
}

// Every save of this command comes after a cloud call, while other processes (the command
// line, the web interface) may have edited the file: each one changes only its own fields,
// under the store's lock, on the file as it is now.
Result<void> save_endpoint_name(const std::filesystem::path& path,
                                std::optional<std::string> name) {
  return config::update_config(
      path, [&name](config::EndpointConfig& c) { c.endpoint_name = std::move(name); });
}

// Runs the configuration save |job| on |pool|: the file's lock may be held for a while by
// another process, and the event loop must not wait for it. A job that threw is an error too.
template <class F>
asio::awaitable<Result<void>> save_on_pool(BlockingPool& pool, F job, const char* label) {
  co_return co_await run_blocking_result(pool, std::move(job), kConfigSaveFailed, label);
}

}  // namespace

asio::awaitable<Result<int>> start_endpoint(StartInputs inputs) {
  // The command's file work (configuration saves, the setup files, the name prompt, the web
  // interface) runs here, one job at a time. Kept until the command ends: a job the interface
  // download leaves behind finishes before the pool is destroyed.
  const auto pool = std::make_shared<BlockingPool>(1, 4);
  config::EndpointConfig working = inputs.config;
  {
    auto publish = [path = inputs.config_path, port = working.web_port] {
      publish_web_port_for_desktop(path, port);
    };
    Result<void> published =
        co_await run_blocking_job(*pool, std::move(publish), "", "start endpoint web port");
    if (!published) {
      EP_LOG_WARN(kStartEndpointLog, "[StartEndpoint] Could not publish the web port in {}: {}",
                  config_folder_of(inputs.config_path).string(), published.error().to_string());
    }
  }
  if (!working.endpoint_token) {
    if (!web_ui_mode()) {
      print_err_line(
          "[daemon] No endpoint token and web UI disabled \xE2\x80\x94 awaiting `tarnbeck pair`.");
      co_return kExitCodeAwaitPair;
    }
    co_return co_await run_first_pair(std::move(working), inputs.api_url, inputs.config_path);
  }
  const std::string token = *working.endpoint_token;
  // A pairing made elsewhere (the command line) while a setup server waited leaves its files.
  {
    auto remove = [dir = config_folder_of(inputs.config_path)] { remove_setup_files(dir); };
    Result<void> removed = co_await run_blocking_job(
        *pool, std::move(remove), "Removing the setup files failed", "start endpoint setup files");
    if (!removed) {
      EP_LOG_WARN(kStartEndpointLog, "[StartEndpoint] {}", removed.error().to_string());
    }
  }

  auto host = config::physical_hostname();
  const std::string host_name = host ? *host : std::string("unnamed-endpoint");
  const bool name_given = inputs.name.has_value();
  std::string chosen;
  if (inputs.name) {
    chosen = *inputs.name;
  } else if (working.endpoint_name) {
    chosen = *working.endpoint_name;
  } else {
    // Waits for the user's line: off the event loop. A prompt that failed counts as input
    // that could not be read.
    auto prompt = [host_name] { return prompt_endpoint_name(host_name); };
    Result<std::string> typed =
        co_await run_blocking_job(*pool, std::move(prompt), "", "start endpoint name prompt");
    chosen = typed ? std::move(*typed) : host_name;
  }

  const cloud::ApiClient client = cloud::with_token(cloud::new_api_client(inputs.api_url), token);
  std::string daemon_endpoint_id;
  if (working.endpoint_id) {
    const std::string id = *working.endpoint_id;
    daemon_endpoint_id = id;
    EP_LOG_INFO(kStartEndpointLog,
                "[StartEndpoint] verifying existing endpoint_id={} (no register call)", id);
    print_line(fmt::format("Verifying endpoint {}...", id));
    auto status = co_await cloud::get_endpoint_status(client, id);
    if (!status && status.error().is(cloud::ApiError::Kind::kNotFound)) {
      EP_LOG_WARN(kStartEndpointLog,
                  "[StartEndpoint] endpoint_id={} returned 404 \xE2\x86\x92 re-registering via "
                  "/register-authenticated (this is a SECOND register call)",
                  id);
      print_line("Endpoint no longer exists on cloud (404). Re-registering...");
      working.endpoint_id.reset();
      working.endpoint_name.reset();
      auto clear = [path = inputs.config_path] {
        return config::update_config(path, [](config::EndpointConfig& c) {
          c.endpoint_id.reset();
          c.endpoint_name.reset();
        });
      };
      Result<void> cleared =
          co_await save_on_pool(*pool, std::move(clear), "start endpoint identity clear");
      if (!cleared) co_return std::move(cleared).error();
      std::optional<std::string> register_name = chosen;
      auto registered = co_await register_endpoint(std::move(register_name), client, working,
                                                   inputs.config_path, *pool);
      if (!registered) co_return std::move(registered).error();
      daemon_endpoint_id = *registered;
    } else if (!status) {
      const std::string text = cloud::describe_api_error(status.error());
      EP_LOG_WARN(kStartEndpointLog,
                  "[StartEndpoint] get_endpoint_status({}) failed: {} \xE2\x86\x92 continuing with "
                  "existing config (no register call)",
                  id, text);
      print_line(fmt::format(
          "\xE2\x9A\xA0 Could not verify endpoint ({}), continuing with existing config...", text));
    } else if (!status->success || !status->data) {
      const std::string text = status->error.value_or("Unknown error");
      EP_LOG_WARN(kStartEndpointLog,
                  "[StartEndpoint] get_endpoint_status({}) returned error response: {} "
                  "\xE2\x86\x92 continuing with existing config",
                  id, text);
      print_line(fmt::format(
          "\xE2\x9A\xA0 Endpoint verify returned error: {}, continuing with existing config...",
          text));
    } else {
      const std::string cloud_name = status->data->endpoint.name;
      if (!name_given) {
        working.endpoint_name = cloud_name;
        auto adopt = [path = inputs.config_path, cloud_name] {
          return save_endpoint_name(path, cloud_name);
        };
        Result<void> saved =
            co_await save_on_pool(*pool, std::move(adopt), "start endpoint name adoption");
        if (!saved) co_return std::move(saved).error();
      } else if (*inputs.name != cloud_name) {
        print_line(
            fmt::format("Syncing endpoint name: {} \xE2\x86\x92 {}", cloud_name, *inputs.name));
        const std::string new_name = *inputs.name;
        const std::optional<std::string_view> no_type;
        auto updated = co_await cloud::update_endpoint(client, id, new_name, no_type);
        if (!updated) {
          print_line(fmt::format("\xE2\x9A\xA0 Failed to update endpoint name: {}",
                                 cloud::describe_api_error(updated.error())));
        } else if (!updated->success) {
          print_line(fmt::format("\xE2\x9A\xA0 Failed to update endpoint name: {}",
                                 updated->error.value_or("Unknown error")));
        } else {
          print_line("\xE2\x9C\x93 Endpoint name updated on server");
        }
      }
      print_line(fmt::format("\xE2\x9C\x93 Endpoint verified: {}", cloud_name));
    }
  } else {
    EP_LOG_WARN(kStartEndpointLog,
                "[StartEndpoint] no endpoint_id in config \xE2\x86\x92 register_new_endpoint (full "
                "registration)");
    std::optional<std::string> register_name = chosen;
    auto registered = co_await register_endpoint(std::move(register_name), client, working,
                                                 inputs.config_path, *pool);
    if (!registered) co_return std::move(registered).error();
    daemon_endpoint_id = *registered;
  }

  if (name_given && working.endpoint_name != inputs.name) {
    working.endpoint_name = inputs.name;
    auto rename = [path = inputs.config_path, name = inputs.name] {
      return save_endpoint_name(path, name);
    };
    Result<void> saved = co_await save_on_pool(*pool, std::move(rename), "start endpoint rename");
    if (!saved) co_return std::move(saved).error();
  }
  {
    // The command waits for the job, so the job may change the working copy in place.
    auto ensure = [&working, path = inputs.config_path] { return save_machine_id(working, path); };
    Result<std::string> ensured = co_await run_blocking_job(
        *pool, std::move(ensure), kConfigSaveFailed, "start endpoint machine id");
    if (!ensured) {
      print_err_line(
          fmt::format("Warning: Failed to save machine ID: {}", ensured.error().to_string()));
    }
  }
  print_line(
      fmt::format("Starting TarnBeck endpoint: {}", working.endpoint_name.value_or("unnamed")));

  // The web interface, when none is installed yet: one attempt; the daemon retries on failure.
  {
    auto choose = [path = inputs.config_path] { return choose_ui_dir(path); };
    Result<std::filesystem::path> ui_dir = co_await run_blocking_job(
        *pool, std::move(choose), "Finding the web interface failed", "start endpoint ui dir");
    if (ui_dir) {
      UiUpdater ui = new_ui_updater(web::cloud_app_url(inputs.api_url), std::move(*ui_dir));
      ui.pool = pool;
      std::shared_ptr<UiDownloadSlot> no_slot;
      (void)co_await ensure_ui_bundle(std::move(ui), std::move(no_slot));
    } else {
      EP_LOG_WARN(kStartEndpointLog, "[StartEndpoint] {}", ui_dir.error().to_string());
    }
  }

  // A registration hands out the endpoint's own token: the daemon runs with that one.
  const std::string daemon_token = working.endpoint_token.value_or(token);
  DaemonConfig daemon = new_daemon_config(inputs.api_url, daemon_token, daemon_endpoint_id);
  set_config_path(daemon, inputs.config_path);
  if (inputs.shares_config_path) {
    print_line(fmt::format("Using shares config: {}", inputs.shares_config_path->string()));
    set_shares_config_path(daemon, *inputs.shares_config_path);
  }
  co_return co_await run_daemon(std::move(daemon));
}

}  // namespace tarnbeck::agent
