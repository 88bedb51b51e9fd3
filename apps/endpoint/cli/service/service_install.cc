#include "apps/endpoint/cli/service/service_install.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/service/machine_prep.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "core/config/config_store.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"
#include "core/config/machine_facts.h"
#include "core/config/web_port_file.h"
#include "platform/files.h"
#include "platform/machine_facts.h"
#include "platform/owned_directory.h"
#include "platform/process.h"
#include "platform/root_owned.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
constexpr int kStopQueries = 20;
constexpr auto kStopQueryPause = std::chrono::milliseconds(500);

// Formatted rather than concatenated: GCC 12 at -O2 reports the moved temporary of
// std::string + literal as out of bounds.
std::string unit_file_name() { return fmt::format("{}.service", kServiceUnit); }
std::string socket_file_name() { return fmt::format("{}.socket", kServiceUnit); }

// Runs systemctl with |args| and waits; its exit code, or the reason it could not run.
Result<int> systemctl(const std::vector<std::string>& args, bool quiet) {
  platform::SpawnOptions options;
  options.wait = true;
  options.null_output = quiet;
  return platform::spawn_process("systemctl", args, options);
}

bool systemctl_ok_service_install(const std::vector<std::string>& args, bool quiet = false) {
  auto rc = systemctl(args, quiet);
  return rc && *rc == 0;
}

// The reason a systemctl call failed, for messages.
std::string systemctl_failure(const std::vector<std::string>& args, const Result<int>& rc) {
  std::string command = "systemctl";
  for (const auto& a : args) command += " " + a;
  if (!rc) return fmt::format("run {}: {}", command, rc.error().to_string());
  return fmt::format("{} exited with status {}", command, *rc);
}

bool is_active() {
  return systemctl_ok_service_install({"is-active", "--quiet", unit_file_name()}, true);
}

bool present_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What the machine held before an installation, so that a failed one takes back what it wrote:
// the machine directory and its configuration (with the lock file beside it), and the shared
// folder. An earlier configuration gets its earlier text back; one the installation made goes.
class MachineBefore {
 public:
  MachineBefore(fs::path dir, fs::path machine, fs::path shared)
      : dir_(std::move(dir)), machine_(std::move(machine)), shared_(std::move(shared)) {
    dir_existed_ = present_no_follow(dir_);
    lock_existed_ = present_no_follow(lock_path());
    shared_existed_ = present_no_follow(shared_);
    if (present_no_follow(machine_)) {
      auto text = platform::read_file(machine_);
      // Unreadable: it is left as it is, whatever happens.
      config_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
      config_existed_ = true;
    }
  }

  void restore(const TextSink& err) const {
    if (config_existed_) {
      if (config_) {
        auto now = platform::read_file(machine_);
        if (!now || *now != *config_) {
          if (auto saved = save_config_document(machine_, *config_); !saved) {
            err(fmt::format("Warning: failed to restore {} after failed install: {}\n",
                            machine_.string(), saved.error().to_string()));
          } else {
            err(fmt::format("  Restored {} as it was before the failed install.\n",
                            machine_.string()));
          }
        }
      }
    } else if (present_no_follow(machine_)) {
      std::error_code ec;
      if (fs::remove(machine_, ec); ec) {
        err(fmt::format("Warning: failed to remove {} after failed install: {}\n",
                        machine_.string(), ec.message()));
      } else {
        err(fmt::format("  Removed {} written by the failed install.\n", machine_.string()));
      }
    }
    std::error_code ec;
    if (!lock_existed_) fs::remove(lock_path(), ec);
    // Folders go only when they were made here and hold nothing (remove refuses any other).
    if (!shared_existed_) fs::remove(shared_, ec);
    if (!dir_existed_) fs::remove(dir_, ec);
  }

 private:
  fs::path lock_path() const {
    fs::path lock = machine_;
    return lock.replace_extension("toml.lock");
  }

  fs::path dir_, machine_, shared_;
  bool dir_existed_ = false, lock_existed_ = false, shared_existed_ = false;
  bool config_existed_ = false;
  std::optional<std::string> config_;
};

}  // namespace

bool service_manager_running() {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(kSystemdRuntimeDir, ec));
}

config::LocationContext with_env_value(const config::LocationContext& ctx, std::string name,
                                       std::string value) {
  config::LocationContext changed = ctx;
  changed.env = [env = ctx.env, name = std::move(name),
                 value = std::move(value)](std::string_view key) -> std::optional<std::string> {
    if (key == name) return value;
    return env ? env(key) : std::nullopt;
  };
  return changed;
}

fs::path systemd_unit_dir(const config::LocationContext& ctx) {
  const auto root = config::env_text(ctx.env, "TARNBECK_SYSTEMD_UNIT_DIR");
  return root && !root->empty() ? fs::path(*root) : fs::path(kDefaultUnitDir);
}

fs::path systemd_unit_path(const config::LocationContext& ctx) {
  return systemd_unit_dir(ctx) / unit_file_name();
}

fs::path systemd_socket_unit_path(const config::LocationContext& ctx) {
  return systemd_unit_dir(ctx) / socket_file_name();
}

Result<std::string> unit_command_word(const std::string& arg) {
  bool plain = !arg.empty();
  std::string escaped;
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Error(Errc::kInvalidInput,
                   fmt::format("cannot write {:?} on a systemd unit's command line", arg));
    }
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';') plain = false;
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '%' || c == '$') escaped += c;
    escaped += c;
  }
  return plain ? escaped : "\"" + escaped + "\"";
}

Result<std::string> unit_path_value(const fs::path& path) {
  const std::string text = path.string();
  if (!path.is_absolute()) {
    return Error(Errc::kInvalidInput,
                 fmt::format("a systemd unit needs an absolute path, not {:?}", text));
  }
  std::string escaped;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Error(Errc::kInvalidInput,
                   fmt::format("cannot write {:?} as a path in a systemd unit", text));
    }
    if (c == '%') escaped += c;
    escaped += c;
  }
  return escaped;
}

Result<std::string> service_unit_text(const fs::path& program, const fs::path& state_dir,
                                      bool with_socket) {
  EP_ASSIGN_OR_RETURN(std::string exe, unit_command_word(program.string()));
  EP_ASSIGN_OR_RETURN(std::string work, unit_path_value(state_dir));
  const std::string socket = with_socket ? " " + socket_file_name() : std::string();
  return fmt::format(
      "# TarnBeck background agent \u2014 file transfers, machine access, automatic updates.\n"
      "# Written by `tarnbeck service install`; `tarnbeck service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=TarnBeck Agent\n"
      "Wants=network-online.target{}\n"
      "After=network-online.target{}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} service run --machine\n"
      "WorkingDirectory={}\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=360\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      socket, socket, exe, work);
}

Result<std::string> socket_unit_text(const WebPortAddress& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address.bind, ec);
  if (ec || address.port == 0) {
    return Error(Errc::kInvalidInput,
                 fmt::format("no socket unit for {:?} port {}", address.bind, address.port));
  }
  std::string host = parsed.to_string();
  // A scope ("fe80::1%eth0") must not read as a specifier.
  for (std::size_t at = host.find('%'); at != std::string::npos; at = host.find('%', at + 2)) {
    host.insert(at, 1, '%');
  }
  const bool v6 = parsed.is_v6();
  const bool any_v6 = v6 && parsed.to_v6().is_unspecified();
  return fmt::format(
      "# The web port of the TarnBeck background agent, held by the service manager while the\n"
      "# service restarts or is stopped. Written by `tarnbeck service install`; `tarnbeck\n"
      "# service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=TarnBeck Agent web port\n"
      "\n"
      "[Socket]\n"
      "ListenStream={}:{}\n"
      "{}"
      "Service={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      v6 ? "[" + host + "]" : host, address.port, any_v6 ? "BindIPv6Only=both\n" : "",
      unit_file_name());
}

WebPortAddress service_agent_web_address(const config::LocationContext& ctx) {
  std::map<std::string, std::string, std::less<>> vars = {{"TARNBECK_MACHINE_MODE", "1"}};
  if (auto program_data = config::env_text(ctx.env, "ProgramData")) {
    vars.emplace("ProgramData", std::move(*program_data));
  }
  const config::EnvLookup env = config::env_from_map(vars);
  WebPortAddress where{"127.0.0.1", service_agent_web_port(ctx)};
  const config::LocationContext service{env, std::nullopt, std::nullopt};
  if (auto text = platform::read_file(config::machine_config_dir(service) / "config.toml")) {
    const auto defaults =
        config::ConfigDefaults::from_env(env, [] { return config::is_synology_nas(); });
    if (auto cfg = config::parse_endpoint_config(*text, defaults)) {
      boost::system::error_code ec;
      const auto parsed = boost::asio::ip::make_address(cfg->web_bind, ec);
      if (!ec) where.bind = parsed.to_string();
    }
  }
  return where;
}

std::uint16_t service_agent_web_port(const config::LocationContext& ctx) {
  std::map<std::string, std::string, std::less<>> vars = {{"TARNBECK_MACHINE_MODE", "1"}};
  if (auto program_data = config::env_text(ctx.env, "ProgramData")) {
    vars.emplace("ProgramData", std::move(*program_data));
  }
  return config::agent_web_port(
      config::LocationContext{config::env_from_map(std::move(vars)), std::nullopt, std::nullopt});
}

namespace {

// The installation's steps after its checks; install_service takes back what they wrote when
// one fails.
Result<void> register_service(const config::LocationContext& ctx,
                              const std::optional<std::string>& channel_api_url,
                              const fs::path& program, const TextSink& err) {
  const fs::path dir = config::machine_config_dir(ctx);
  if (auto made = platform::make_directory_no_follow(dir, 0700); !made) {
    return std::move(made).error().wrap(fmt::format("create {}", dir.string()));
  }
  if (auto locked = lock_machine_directory(dir); !locked) {
    err(fmt::format("Warning: failed to restrict {} to root: {}\n", dir.string(),
                    locked.error().to_string()));
  }
  const fs::path machine = dir / "config.toml";
  const fs::path source = config::config_path(ctx);
  if (auto seeded = seed_machine_login(source, machine); !seeded) {
    err(fmt::format("Warning: failed to seed machine login from {}: {}\n", source.string(),
                    seeded.error().to_string()));
  } else if (*seeded) {
    err(fmt::format("  Seeded current login into machine config: {}\n", machine.string()));
  }
  if (channel_api_url) apply_install_channel_api_url(machine, *channel_api_url, err);

  EP_ASSIGN_OR_RETURN(std::string operator_uid,
                      resolve_installing_operator(ctx.env, platform::effective_uid()));
  {
    EP_ASSIGN_OR_RETURN(config::ConfigLock lock, config::lock_config_file(machine));
    EP_ASSIGN_OR_RETURN(std::string text, load_config_document(machine));
    EP_ASSIGN_OR_RETURN(text, with_string_key(text, "local_operator_sid", operator_uid));
    EP_TRY(save_config_document(machine, text));
  }

  const auto group = platform::primary_group_of(static_cast<uid_t>(std::stoul(operator_uid)));
  if (!group) {
    err(fmt::format("Warning: failed to prepare shared TarnBeck folder: no account has uid {}\n",
                    operator_uid));
  } else if (auto shared = prepare_shared_folder(kSharedFolder, 0, *group, err); !shared) {
    err(fmt::format("Warning: failed to prepare shared TarnBeck folder: {}\n",
                    shared.error().to_string()));
  }

  // After the machine configuration is in place: the socket listens where its agent will.
  const WebPortAddress web = service_agent_web_address(ctx);
  std::optional<std::string> socket_text;
  if (web.port != 0) {
    EP_ASSIGN_OR_RETURN(socket_text, socket_unit_text(web));
  }
  // The agent runs in its own state directory, so nothing it writes by a relative path lands
  // in the file system's root.
  EP_ASSIGN_OR_RETURN(std::string unit_text,
                      service_unit_text(program, dir, socket_text.has_value()));

  const fs::path unit = systemd_unit_path(ctx);
  const fs::path socket_unit = systemd_socket_unit_path(ctx);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(unit, ec));
  const bool socket_existed = fs::exists(fs::symlink_status(socket_unit, ec));
  fs::create_directories(unit.parent_path(), ec);
  if (socket_text) {
    if (auto written = platform::write_file_atomically(socket_unit, *socket_text, 0644); !written) {
      return std::move(written).error().wrap(fmt::format("write {}", socket_unit.string()));
    }
  } else if (socket_existed) {
    (void)systemctl({"disable", "--now", socket_file_name()}, true);
    fs::remove(socket_unit, ec);
  }
  if (auto written = platform::write_file_atomically(unit, unit_text, 0644); !written) {
    if (socket_text && !socket_existed) fs::remove(socket_unit, ec);
    return std::move(written).error().wrap(fmt::format("write {}", unit.string()));
  }
  if (existed) {
    err(fmt::format("\u2713 Service {} already registered \u2014 config refreshed.\n",
                    kServiceUnit));
  } else {
    err(fmt::format("\u2713 Service {} registered (root, started at boot).\n", kServiceUnit));
  }

  const std::vector<std::string> reload = {"daemon-reload"};
  const std::vector<std::string> enable = {"enable", unit_file_name()};
  auto reloaded = systemctl(reload, false);
  auto enabled = reloaded && *reloaded == 0 ? systemctl(enable, false) : reloaded;
  if (!enabled || *enabled != 0) {
    const std::string why =
        systemctl_failure(reloaded && *reloaded == 0 ? enable : reload, enabled);
    if (!existed) {
      // Each file on its own: the rollback failed when either of them is still there.
      std::optional<std::string> left;
      if (fs::remove(unit, ec); ec) left = fmt::format("{}: {}", unit.string(), ec.message());
      if (socket_text && !socket_existed) {
        if (fs::remove(socket_unit, ec); ec && !left) {
          left = fmt::format("{}: {}", socket_unit.string(), ec.message());
        }
      }
      (void)systemctl(reload, true);
      if (left) {
        err(
            fmt::format("Warning: failed to roll back newly-created {0} service: delete "
                        "newly-created {0} service after failed install: {1}\n",
                        kServiceUnit, *left));
      } else {
        err(fmt::format("  Rolled back newly-created {} service after failed install.\n",
                        kServiceUnit));
      }
    }
    return Error(Errc::kUnavailable, why).wrap("enable TarnBeckAgent service");
  }
  err("  Recovery: restart 10s after a failure.\n");
  err("  Firewall: no rule needed on this system.\n");

  const bool running = is_active();
  if (socket_text) {
    // Enabled and started before the service starts, so that the service gets the socket.
    const std::vector<std::string> enable_socket = {"enable", socket_file_name()};
    const std::vector<std::string> start_socket = {"start", socket_file_name()};
    auto socket_enabled = systemctl(enable_socket, false);
    auto socket_started =
        socket_enabled && *socket_enabled == 0 ? systemctl(start_socket, false) : socket_enabled;
    if (socket_started && *socket_started == 0) {
      err(fmt::format("  Web port: {}:{} held by {} across restarts.\n", web.bind, web.port,
                      socket_file_name()));
    } else if (running) {
      // The running supervisor holds the port itself; the service's next restart hands it over.
      err(fmt::format("  Web port: {} takes {}:{} over at the service's next restart.\n",
                      socket_file_name(), web.bind, web.port));
    } else {
      err(fmt::format(
          "Warning: the web port's socket unit did not start ({}); the service listens itself.\n",
          systemctl_failure(socket_enabled && *socket_enabled == 0 ? start_socket : enable_socket,
                            socket_started)));
    }
  }

  if (running) {
    err("  Service already running.\n");
  } else {
    const std::vector<std::string> start = {"start", unit_file_name()};
    auto started = systemctl(start, false);
    if (started && *started == 0) {
      err("  Service started.\n");
    } else {
      err(fmt::format(
          "\u26a0 Service registered but failed to start: {}. Start it with: systemctl start {}\n",
          systemctl_failure(start, started), kServiceUnit));
    }
  }

  err(fmt::format("\n  Config: {}\n", dir.string()));
  err(fmt::format("  Agent:  http://127.0.0.1:{}\n", service_agent_web_port(ctx)));
  return ok();
}

}  // namespace

Result<void> install_service(const config::LocationContext& ctx,
                             const std::optional<std::string>& channel_api_url,
                             const TextSink& err) {
  // Checked first, so a normal user's attempt changes nothing on the machine.
  if (platform::effective_uid() != 0) {
    return Error(Errc::kPermission,
                 "installing the TarnBeck service needs root \u2014 run it as: sudo tarnbeck "
                 "service install");
  }
  // The service is a systemd unit: without systemd running the machine, nothing would start it.
  if (!service_manager_running()) {
    return Error(Errc::kUnavailable,
                 fmt::format("installing the TarnBeck service needs systemd as the machine's "
                             "service manager, and it is not running here (no {}); nothing was "
                             "changed. Run the agent with `tarnbeck run` instead",
                             kSystemdRuntimeDir));
  }
  const auto self = platform::executable_path();
  if (!self) return Error(Errc::kNotFound, "resolve current executable path");
  // The service runs this program as root at every boot: a file that another user could
  // replace would hand them root. The unit names exactly the path that was checked.
  const std::optional<fs::path> checked = platform::root_only_program(*self);
  if (!checked) {
    return Error(Errc::kPermission,
                 fmt::format("refusing to install the service: {} or a folder above it can be "
                             "changed by a user other than root; install tarnbeck into a "
                             "root-owned folder (such as /usr/local/bin) and run it from there",
                             self->string()));
  }
  const fs::path dir = config::machine_config_dir(ctx);
  // A path the unit cannot hold stops the install before it changes anything.
  EP_TRY(service_unit_text(*checked, dir));
  const MachineBefore before(dir, dir / "config.toml", kSharedFolder);
  Result<void> installed = register_service(ctx, channel_api_url, *checked, err);
  if (!installed) before.restore(err);
  return installed;
}

Result<void> uninstall_service(const config::LocationContext& ctx, const TextSink& err) {
  const fs::path unit = systemd_unit_path(ctx);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(unit, ec))) {
    err(fmt::format("No {} service installed.\n", kServiceUnit));
    return ok();
  }
  if (platform::effective_uid() != 0) {
    return Error(Errc::kPermission,
                 fmt::format("Removing the TarnBeck system service needs root (cannot remove {} "
                             "as uid {}). Re-run `sudo tarnbeck uninstall --yes` from a terminal.",
                             unit.string(), platform::effective_uid()));
  }
  const fs::path socket_unit = systemd_socket_unit_path(ctx);
  const bool with_socket = fs::exists(fs::symlink_status(socket_unit, ec));
  // The socket first: a connection to it would start the service again.
  if (with_socket) (void)systemctl({"stop", socket_file_name()}, false);
  (void)systemctl({"stop", unit_file_name()}, false);
  for (int i = 0; i < kStopQueries; ++i) {
    if (!is_active()) break;
    std::this_thread::sleep_for(kStopQueryPause);
  }
  (void)systemctl({"disable", unit_file_name()}, true);
  if (with_socket) {
    (void)systemctl({"disable", socket_file_name()}, true);
    if (!fs::remove(socket_unit, ec) && ec) {
      return Error(Errc::kIo, ec.message(), ec).wrap("delete TarnBeckAgent socket");
    }
  }
  if (!fs::remove(unit, ec) && ec) {
    return Error(Errc::kIo, ec.message(), ec).wrap("delete TarnBeckAgent service");
  }
  (void)systemctl({"daemon-reload"}, true);
  err("  Firewall: no rule to remove on this system.\n");
  err(fmt::format("\u2713 Service {} removed (machine config left in place).\n", kServiceUnit));
  return ok();
}

}  // namespace tarnbeck::cli
