// OVERVIEW: where the endpoint's configuration directory lies, in user or machine mode.
//
// User mode keeps everything under $XDG_CONFIG_HOME/tarnbeck (else ~/.config/tarnbeck); machine
// mode under /var/lib/tarnbeck ($ProgramData/tarnbeck when ProgramData is set, which keeps the
// variable's effect for tests and staged installs). TARNBECK_CONFIG_DIR names a substitute home:
// V/.config/tarnbeck wins over every other rule, even when V is empty. A user-mode process
// borrows the machine directory when its own configuration is not paired and the machine's is,
// unless TARNBECK_DISABLE_MACHINE_BORROW is present.
//
// Every lookup is pure: none fails, none creates a directory, and each reads the environment and
// the disk afresh. The facts come in through LocationContext, so tests pass their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/env.h"

namespace tarnbeck::config {

struct LocationContext {
  EnvLookup env;
  // The running executable; none when it cannot be obtained.
  std::optional<std::filesystem::path> executable;
  // The user's home folder (for ~/.config and ~/Public); none when unknown.
  std::optional<std::filesystem::path> home;

  // The real process: its environment, /proc/self/exe and the password database.
  static LocationContext from_process();
};

inline constexpr char kProductDirName[] = "tarnbeck";
inline constexpr char kDefaultMachineRoot[] = "/var/lib";

std::filesystem::path config_dir(const LocationContext& ctx);
std::filesystem::path config_dir();
// config_dir / "config.toml"
std::filesystem::path config_path(const LocationContext& ctx);
std::filesystem::path config_path();

bool is_machine_mode(const LocationContext& ctx);
bool is_machine_mode();

// The machine directory: $ProgramData/tarnbeck when ProgramData is set (as text), else
// /var/lib/tarnbeck.
std::filesystem::path machine_config_dir(const LocationContext& ctx);
std::filesystem::path machine_config_dir();
std::optional<std::filesystem::path> machine_config_dir_if_machine_mode(const LocationContext& ctx);

// The user's roaming configuration root: $XDG_CONFIG_HOME when set to an absolute path, else
// <home>/.config; none when neither is known.
std::optional<std::filesystem::path> user_config_root(const LocationContext& ctx);

bool should_borrow_machine_config(const LocationContext& ctx, const std::filesystem::path& user_dir,
                                  const std::filesystem::path& machine_dir);

// True when dir/config.toml is valid TOML whose top-level "endpoint_token" is a string that is
// not blank. Any failure reads as false.
bool has_paired_config(const std::filesystem::path& dir);

// The trimmed text of the installed web-interface bundle's ".build" file, or none.
std::optional<std::string> ui_build_file_path(const LocationContext& ctx);
std::optional<std::string> read_ui_build_id();

// Default location of "shares.toml" (no TARNBECK_CONFIG_DIR, no borrowing).
std::filesystem::path share_store_path(const LocationContext& ctx);
std::filesystem::path share_store_path();

// The agent's default share folder: the public folder (/srv/tarnbeck in machine mode, else
// <home>/Public, "./Public" without a home) joined with "TarnBeck". Only computed; nothing is
// created.
std::filesystem::path default_share_path(const LocationContext& ctx);

// The default share folder of this machine. On a Synology NAS (is_synology_nas under
// |machine_root|, "/" for the real machine): the first existing directory among
// <root>/volumeN/TarnBeck for N = 1 to 9, then among <root>/volumeN/tarnbeck for N = 1 to 9;
// when none exists, <root>/volume1/tarnbeck. Elsewhere default_share_path(ctx).
std::filesystem::path default_share_folder(const LocationContext& ctx,
                                           const std::filesystem::path& machine_root);

// The folder-sync state directory: config_dir / "sync".
std::filesystem::path sync_state_dir(const LocationContext& ctx);
std::filesystem::path sync_state_dir();

}  // namespace tarnbeck::config
