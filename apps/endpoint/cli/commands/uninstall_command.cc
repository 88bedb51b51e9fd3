/*
 * Removes an installation: it shows a plan, asks, unpairs the endpoint with the cloud, stops the
 * running programs, then removes the service, the desktop folder and the configuration directory.
 * The order carries the logic, since unpairing needs the token kept in the configuration, and
 * programs are stopped before their files go. Paths and the kind of installation are worked out
 * once, before the plan, and used through to the end. After the confirmation a failed step does
 * not end the run; a failed service removal, however, keeps the configuration directory and
 * changes the closing text.
 */
#include "apps/endpoint/cli/commands/uninstall_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/startup_config.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/service/service_install.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "core/base/version.h"
#include "core/cloud/http_client.h"
#include "core/config/desktop_install_dir.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

// The time between the request to terminate and the kill sweep, in which a supervisor can end by
// itself.
constexpr auto kSettlePause = std::chrono::seconds(2);
// Short limits, because the user waits for this call and the uninstall goes on without an answer.
constexpr auto kUnpairTimeout = std::chrono::seconds(5);
constexpr auto kUnpairConnectTimeout = std::chrono::seconds(3);
constexpr char kDesktopProgram[] = "tarnbeck-desktop";
constexpr char kAgentProgram[] = "tarnbeck-agent";

// Equal paths match even when the file is gone. Otherwise the file system decides, so a link and
// its target count as one file; a failed comparison counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return a == b || fs::equivalent(a, b, ec);
}

// Looks at the link itself, so a link whose target is missing still exists here and gets removed.
// A plain exists() would follow it and report nothing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes outside ASCII.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The processes other than this one, with their programs.
template <class F>
void for_each_other_process(F&& visit) {
  // This process is left out for every visitor, so a sweep that kills matching programs cannot end
  // the uninstall itself.
  const std::uint32_t self = platform::current_process_id();
  for (std::uint32_t pid : platform::list_process_ids()) {
    if (pid == self) continue;
    const auto exe = platform::process_executable(pid);
    // A process may have ended since the list was taken, or its program may not be readable; it is
    // skipped because it cannot be identified.
    if (!exe) continue;
    visit(pid, *exe);
  }
}

bool runs_self_as_supervisor(std::uint32_t pid, const fs::path& exe, const fs::path& self) {
  // The same program also serves other commands, so the file alone proves nothing. The arguments
  // must show `service run`; if they cannot be read, the process is left alone.
  if (!same_file(exe, self)) return false;
  const auto args = platform::process_arguments(pid);
  return args && runs_supervisor(*args);
}

// An answer whose "success" is false: the cloud turned the request down whatever its status.
bool refused(const std::string& body) {
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value and
  // does not throw out of the uninstall.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  return !check_not_refused(answer, "");
}

// The cloud is told first, while the endpoint token still exists. Never stops the uninstall.
void unpair_with_cloud(const config::LocationContext& ctx, const TextSink& out) {
  // A configuration that cannot be loaded is treated as an empty one. It has no token, so there is
  // nothing to unpair and the function returns without a message.
  auto loaded = load_cli_config(ctx);
  const CliConfig config = loaded ? std::move(*loaded) : CliConfig{};
  if (!config.endpoint_token) return;
  // A stray line break from the file must not get into the header; a token of blanks counts as
  // none.
  const std::string token(config::trim_white_space(*config.endpoint_token));
  if (token.empty()) return;
  // Trailing slashes are cut below, since the path added to the base starts with one and would
  // otherwise give "//api".
  std::string base = config_api_base_url(StartupConfig{config.api_url});
  while (base.ends_with('/')) base.pop_back();
  auto client = cloud::HttpClient::create(cli_http_options(kUnpairConnectTimeout, kUnpairTimeout));
  if (!client) return;
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPost;
  request.url = base + "/api/endpoints/unpair";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.fresh_connection = true;
  const cloud::HttpOutcome outcome = send_blocking(*client, std::move(request));
  // Three results: no answer at all, a 2xx status whose body does not refuse, and the rest. A 200
  // with "success": false therefore gets the warning and not the tick.
  if (!outcome) {
    out("\u26a0 Couldn't reach the server to unpair (offline?) \u2014 if this endpoint lingers, "
        "remove it from the dashboard.\n");
  } else if (outcome->status >= 200 && outcome->status <= 299 && !refused(outcome->body)) {
    out("\u2713 Unpaired this endpoint from your organization\n");
  } else {
    out(
        fmt::format("\u26a0 Cloud unpair returned HTTP {} \u2014 if this endpoint lingers, remove "
                    "it from the dashboard.\n",
                    outcome->status));
  }
}

// Ends the desktop program of this installation: the one in |desktop_dir| and the one shipped
// beside this program when it lies in a "bin" folder.
void stop_desktop_app(const std::optional<fs::path>& desktop_dir,
                      const std::optional<fs::path>& self) {
  std::vector<fs::path> targets;
  if (desktop_dir) targets.push_back(*desktop_dir / kDesktopProgram);
  // For a program at /opt/x/bin/tarnbeck the target is /opt/x/tarnbeck-desktop. The folder name is
  // lowered first, so "Bin" is accepted too.
  if (self) {
    std::string folder = self->parent_path().filename().string();
    std::ranges::transform(folder, folder.begin(), [](unsigned char c) { return std::tolower(c); });
    if (folder == "bin") targets.push_back(self->parent_path().parent_path() / kDesktopProgram);
  }
  // Both rules can name the same path. unique() drops equal neighbours only, hence the sort before
  // it.
  std::ranges::sort(targets);
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty()) return;
  for_each_other_process([&](std::uint32_t pid, const fs::path& exe) {
    if (std::ranges::any_of(targets, [&](const fs::path& t) { return same_file(exe, t); })) {
      (void)platform::send_kill(pid);
    }
  });
}

void run_purge(const InstallKind& kind, const std::optional<fs::path>& self,
               const UninstallIo& io) {
  platform::SpawnOptions options;
  options.wait = true;
  // Standard input stays connected, because the package tools may ask questions and sudo may ask
  // for a password.
  options.null_stdin = false;
  switch (kind.kind) {
    case InstallKind::Kind::kHomebrew:
      io.out(fmt::format("Running: brew uninstall {}\n", kind.formula));
      (void)platform::spawn_process("brew", {"uninstall", kind.formula}, options);
      return;
    case InstallKind::Kind::kSystemPackage:
      io.out("Running: sudo apt-get remove --purge -y tarnbeck\n");
      (void)platform::spawn_process("sudo", {"apt-get", "remove", "--purge", "-y", "tarnbeck"},
                                    options);
      return;
    // Synology and unrecognised installations have no command run for them; the user gets the
    // instructions that the plan line promised.
    default:
      io.out(removal_hint(kind, self));
  }
}

}  // namespace

// Judges by the text of the path alone and does not touch the disk. The first match wins; no
// program and an unmatched path both give a default-built kind.
InstallKind detect_install_kind(const std::optional<fs::path>& program,
                                const config::EnvLookup& env) {
  if (!program) return {};
  const std::string p = program->string();
  auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
  if (has("/homebrew/") || has("/Cellar/") || has("/.linuxbrew/")) {
    std::string formula = "tarnbeck";
    // The folder under Cellar names the formula. A path without it, such as
    // /opt/homebrew/bin/tarnbeck, does not tell, so the environment variable may name the formula;
    // if it is unset or blank, "tarnbeck" stands.
    if (has("/Cellar/tarnbeck-staging/")) {
      formula = "tarnbeck-staging";
    } else if (!has("/Cellar/tarnbeck/")) {
      if (auto named = config::env_text(env, "TARNBECK_BREW_FORMULA");
          named && !config::trim_white_space(*named).empty()) {
        formula = *named;
      }
    }
    return {InstallKind::Kind::kHomebrew, formula};
  }
  if (has("/var/packages/TarnBeck/")) return {InstallKind::Kind::kSynology, ""};
  // Tested as a prefix, so a copy in a folder such as /home/u/usr/bin/ is not taken for a system
  // package.
  if (p.starts_with("/usr/bin/") || p.starts_with("/usr/local/bin/")) {
    return {InstallKind::Kind::kSystemPackage, ""};
  }
  return {};
}

// The lines must agree with what run_purge does for the same kind: the user confirms this text
// before anything is removed.
std::string purge_plan_line(const InstallKind& kind) {
  switch (kind.kind) {
    case InstallKind::Kind::kHomebrew:
      return fmt::format("  \u2022 brew uninstall {} (CLI removed automatically)\n", kind.formula);
    case InstallKind::Kind::kSynology:
      return "  \u2022 Synology SPK removal must be done from DSM. Instructions printed at the "
             "end.\n";
    case InstallKind::Kind::kSystemPackage:
      return "  \u2022 sudo apt-get remove --purge tarnbeck (will prompt for password)\n";
    case InstallKind::Kind::kUnknown:
      break;
  }
  return "  \u2022 Manual binary removal. Instructions printed at the end.\n";
}

// The program path is used for the unrecognised kind alone, where it gives the file to delete.
// Without a path the text asks the user to find the program.
std::string removal_hint(const InstallKind& kind, const std::optional<fs::path>& program) {
  std::string text = "\nTo finish, remove the tarnbeck CLI itself:\n";
  switch (kind.kind) {
    case InstallKind::Kind::kHomebrew:
      return text + fmt::format("  brew uninstall {}\n  brew untap tarnbeck/tap\n", kind.formula);
    case InstallKind::Kind::kSynology:
      return text + "  sudo synopkg uninstall TarnBeck\n  (or remove via DSM Package Center)\n";
    case InstallKind::Kind::kSystemPackage:
      return text + "  sudo apt-get remove --purge tarnbeck\n";
    case InstallKind::Kind::kUnknown:
      break;
  }
  if (!program) {
    return text +
           "  (Couldn't determine binary location \u2014 remove `tarnbeck` from your PATH "
           "manually.)\n";
  }
  return text + fmt::format("  rm {}\n", program->string());
}

// Just these four spellings agree, after trimming: " y" does, while "Yes" and an empty answer do
// not. The empty answer matches the capital N in the prompt.
bool confirms_uninstall(std::string_view answer) {
  answer = config::trim_white_space(answer);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Looks for the word "service", then blanks, then the word "run", in any case. Joining the
// arguments with blanks finds the pair whether it was passed as two arguments or as one. "tarnbeck
// service run" matches; "myservice run", "service_run" and "service running" do not.
bool runs_supervisor(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  std::ranges::transform(line, line.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view kService = "service";
  // The search resumes one character after a rejected hit, so in "service install service run" the
  // second hit is still found.
  for (std::size_t at = line.find(kService); at != std::string::npos;
       at = line.find(kService, at + 1)) {
    if (at > 0 && is_word_char(line[at - 1])) continue;
    std::size_t i = at + kService.size();
    const std::size_t blanks = i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
    // At least one blank must lie between the words. If the line ends here, |i| equals its size,
    // which compare() accepts, and the empty rest does not match.
    if (i == blanks || line.compare(i, 3, "run") != 0) continue;
    // "run" must end as a word too: at the end of the line or before a character that is not a
    // letter, digit or underscore.
    if (i + 3 < line.size() && is_word_char(line[i + 3])) continue;
    return true;
  }
  return false;
}

// Machine mode has its own directory; otherwise it lies under the user's root. Nothing is returned
// when that root is unknown, and run_uninstall then refuses to go on, since the result is a
// directory to be wiped.
std::optional<fs::path> default_config_dir(const config::LocationContext& ctx) {
  if (config::is_machine_mode(ctx)) return config::machine_config_dir(ctx);
  const auto root = config::user_config_root(ctx);
  if (!root) return std::nullopt;
  return *root / config::kProductDirName;
}

Result<void> remove_dir_or_file(const fs::path& path) {
  std::error_code ec;
  // remove_all takes a link away as it is, never what it points at.
  fs::remove_all(path, ec);
  // remove_all does not report a missing path as an error, so removing something already gone
  // succeeds.
  if (ec) return Error(Errc::kIo, ec.message(), ec);
  return ok();
}

// Differs from remove_dir_or_file in its error, which names the path; the callers of the other
// function add the path themselves.
Result<void> remove_path(const fs::path& path) {
  if (!exists_no_follow(path)) return ok();
  auto removed = remove_dir_or_file(path);
  if (!removed)
    return std::move(removed).error().wrap(fmt::format("Failed to remove {}", path.string()));
  return ok();
}

// True means something was removed and false that there was nothing to remove. run_uninstall
// prints its tick for true alone.
Result<bool> remove_desktop_install_dir(const std::optional<fs::path>& dir) {
  if (!dir || !exists_no_follow(*dir)) return false;
  EP_TRY(remove_dir_or_file(*dir));
  return true;
}

// Supervisors go in a first sweep and agents in a second, because a supervisor still alive could
// start a new agent after the old one was killed.
void kill_supervisors_and_agents(const fs::path& self, const fs::path& config_dir) {
  const fs::path lock = config_dir / "supervisor.lock";
  const fs::path slot_root = config_dir / "bin";
  for_each_other_process([&](std::uint32_t pid, const fs::path& exe) {
    if (!runs_self_as_supervisor(pid, exe, self)) return;
    // Having this directory's lock open ties a supervisor to this configuration. One that runs
    // from the same program with another configuration is spared.
    const auto files = platform::process_open_files(pid);
    if (std::ranges::any_of(files, [&](const std::string& f) { return same_file(f, lock); })) {
      (void)platform::send_kill(pid);
    }
  });
  // An agent started from a slot: its program lies there, or (a slot holding a link) it was
  // started under the slot's path.
  const std::string slots = (slot_root / "").string();
  for_each_other_process([&](std::uint32_t pid, const fs::path& exe) {
    if (!exe.filename().string().starts_with(kAgentProgram)) return;
    // The prefix ends in a separator, so with slots in /cfg/bin/ an agent in /cfg/bin-old/ does
    // not match.
    bool ours = exe.string().starts_with(slots);
    if (!ours) {
      // The first argument keeps the path used at the start, where the program path may already be
      // the link's target. lexically_normal works on the text without following links, so
      // /cfg/x/../bin/slot-a/tarnbeck-agent becomes /cfg/bin/slot-a/tarnbeck-agent and matches.
      const auto args = platform::process_arguments(pid);
      ours = args && !args->empty() &&
             fs::path(args->front()).lexically_normal().string().starts_with(slots);
    }
    if (ours) (void)platform::send_kill(pid);
  });
}

// Asks the supervisor named in the lock to end, ahead of the kill sweep. True means the request
// was sent, not that the process has ended.
bool stop_supervisor_by_lock(const fs::path& config_dir, const fs::path& self) {
  auto text = platform::read_file(config_dir / "supervisor.lock");
  if (!text) return false;
  const auto pid = lock_pid_of(*text);
  if (!pid || *pid == platform::current_process_id()) return false;
  const auto exe = platform::process_executable(*pid);
  // A lock left behind may hold a pid that the system has since given to another process, so
  // program and arguments are checked before the signal.
  if (!exe || !runs_self_as_supervisor(*pid, *exe, self)) return false;
  return platform::send_terminate(*pid);
}

Result<void> run_uninstall(const config::LocationContext& given, bool yes, bool purge,
                           const UninstallIo& io) {
  // An installed service switches the context to machine mode, so the directory found below is the
  // machine's and not the user's. The steps after this must use |ctx|, not |given|.
  const bool service_installed = is_service_installed(given);
  const config::LocationContext ctx =
      service_installed ? with_env_value(given, "TARNBECK_MACHINE_MODE", "1") : given;
  const std::optional<fs::path> found_dir = default_config_dir(ctx);
  if (!found_dir) {
    // A guess (a shared folder such as /tmp) could wipe another user's files.
    return Error(Errc::kNotFound,
                 "cannot tell which configuration to remove: neither XDG_CONFIG_HOME nor HOME "
                 "is set");
  }
  const fs::path& config_dir = *found_dir;
  const auto desktop_dir = config::desktop_install_dir(ctx.env);
  const auto self = ctx.executable;
  const InstallKind install_method = detect_install_kind(self, ctx.env);
  // Both flags are taken before the plan is printed and decide the later removal too, so a folder
  // the user did not see in the plan is not removed.
  const bool has_desktop = desktop_dir && exists_no_follow(*desktop_dir);
  const bool has_config = exists_no_follow(config_dir);

  std::string plan =
      "This will remove TarnBeck from this machine:\n"
      "  \u2022 Unpair this endpoint from your organization (removes it from the dashboard)\n"
      "  \u2022 Stop the supervisor + agent daemon\n";
  if (service_installed) {
    plan +=
        "  \u2022 Remove the machine-wide background service (needs administrator privileges)\n";
  }
  if (has_desktop)
    plan += fmt::format("  \u2022 Remove the desktop app at {}\n", desktop_dir->string());
  if (has_config) {
    plan += fmt::format("  \u2022 Remove config / agent slots / logs at {}\n", config_dir.string());
  }
  if (purge) {
    plan += purge_plan_line(install_method);
  } else {
    plan += "\nNote: this does NOT remove the tarnbeck CLI itself. Pass --purge to also do that.\n";
  }
  // The plan and the prompt go to the error stream, the results of the steps to the output.
  io.err(plan);

  if (!yes) {
    io.err("\nProceed? [y/N] ");
    auto line = io.read_line();
    if (!line) return std::move(line).error().wrap("Failed to read confirmation");
    // End of input is read as an empty answer and cancels, so an unattended run without |yes|
    // removes nothing.
    if (!confirms_uninstall(line->value_or(""))) {
      io.err("Cancelled.\n");
      return ok();
    }
  }
  io.err("\n");
  io.err("[UNPAIR-TRACE] CLI uninstall: revoking endpoint token cloud-side before config wipe\n");
  unpair_with_cloud(ctx, io.out);

  // First the request to end, then the pause, then the kill for whatever is left. Without the path
  // of this program its supervisors cannot be told from other processes, so both steps are
  // skipped.
  if (self) (void)stop_supervisor_by_lock(config_dir, *self);
  stop_desktop_app(desktop_dir, self);
  std::this_thread::sleep_for(kSettlePause);
  if (self) kill_supervisors_and_agents(*self, config_dir);

  // Once set, this keeps the configuration directory and selects the closing text about a partial
  // removal.
  std::optional<std::string> service_error;
  if (service_installed) {
    if (auto removed = uninstall_service(ctx, io.err); !removed) {
      service_error = removed.error().to_string();
    }
  }
  if (has_desktop) {
    // A failure is printed and the run goes on, so a locked desktop folder does not keep the
    // configuration from being removed.
    if (auto removed = remove_desktop_install_dir(desktop_dir); !removed) {
      io.out(fmt::format("\u2717 Failed to remove {}: {}\n", desktop_dir->string(),
                         removed.error().message));
    } else if (*removed) {
      io.out(fmt::format("\u2713 Removed {}\n", desktop_dir->string()));
    }
  }
  // A service that is still registered goes on using this directory, so it stays when the service
  // could not be removed.
  if (has_config && !service_error) {
    io.err(
        "[UNPAIR-TRACE] CLI uninstall: removing config dir (wipes endpoint credentials + "
        "identity)\n");
    if (auto removed = remove_dir_or_file(config_dir); !removed) {
      io.out(fmt::format("\u2717 Failed to remove {}: {}\n", config_dir.string(),
                         removed.error().message));
    } else {
      io.out(fmt::format("\u2713 Removed {}\n", config_dir.string()));
    }
  }
  if (purge) {
    run_purge(install_method, self, io);
  } else {
    io.out(removal_hint(install_method, self));
  }

  io.out("\n");
  if (!service_error) {
    io.out("\u2713 TarnBeck uninstall complete.\n");
    return ok();
  }
  // Adds two blanks after each line break, to match the indent in the text below: "a\nb" is shown
  // as two lines, both indented by two.
  std::string indented;
  for (char c : *service_error) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  io.out(fmt::format(
      "\u26a0 TarnBeck is only PARTLY removed \u2014 the machine-wide service is still\n"
      "  registered and its config dir ({}) was left in place.\n"
      "  (Without elevation the service keeps respawning the agent.)\n\n  {}\n",
      config_dir.string(), indented));
  return ok();
}

}  // namespace tarnbeck::cli
