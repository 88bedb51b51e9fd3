#include "core/config/locations.h"

#include <algorithm>
#include <string>

#include "core/config/desktop_install_dir.h"
#include "core/config/machine_facts.h"
#include "core/config/toml_text.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::config {
namespace fs = std::filesystem;

LocationContext LocationContext::from_process() {
  return LocationContext{process_env(), platform::executable_path(),
                         platform::home_directory_of_current_user()};
}

namespace {

fs::path cfg_home_dir(const std::string& v) { return fs::path(v) / ".config" / kProductDirName; }

bool truthy_machine_mode(std::string_view v) {
  v = trim_white_space(v);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whole-component prefix test.
bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (qi->empty() && std::next(qi) == prefix.end()) return true;  // trailing separator
    if (pi == p.end() || *pi != *qi) return false;
  }
  return true;
}

fs::path user_dir_or_dot(const LocationContext& ctx) {
  auto root = user_config_root(ctx);
  return (root ? *root : fs::path(".")) / kProductDirName;
}

}  // namespace

std::optional<fs::path> user_config_root(const LocationContext& ctx) {
  if (auto xdg = env_text(ctx.env, "XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    fs::path p(*xdg);
    if (p.is_absolute()) return p;
  }
  if (auto home = env_text(ctx.env, "HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config";
  }
  if (ctx.home) return *ctx.home / ".config";
  return std::nullopt;
}

fs::path machine_config_dir(const LocationContext& ctx) {
  if (auto pd = env_text(ctx.env, "ProgramData")) return fs::path(*pd) / kProductDirName;
  return fs::path(kDefaultMachineRoot) / kProductDirName;
}

bool is_machine_mode(const LocationContext& ctx) {
  if (auto v = env_text(ctx.env, "TARNBECK_MACHINE_MODE"); v && truthy_machine_mode(*v)) {
    return true;
  }
  if (!ctx.executable) return false;
  fs::path exe = canonical_or_same(*ctx.executable);
  fs::path machine = canonical_or_same(machine_config_dir(ctx));
  return path_starts_with(exe, machine);
}

std::optional<fs::path> machine_config_dir_if_machine_mode(const LocationContext& ctx) {
  if (!is_machine_mode(ctx)) return std::nullopt;
  return machine_config_dir(ctx);
}

bool has_paired_config(const fs::path& dir) {
  auto text = platform::read_file(dir / "config.toml");
  if (!text) return false;
  return toml_has_nonblank_string(*text, "endpoint_token");
}

bool should_borrow_machine_config(const LocationContext& ctx, const fs::path& user_dir,
                                  const fs::path& machine_dir) {
  if (env_present(ctx.env, "TARNBECK_DISABLE_MACHINE_BORROW")) return false;
  if (user_dir == machine_dir) return false;
  if (has_paired_config(user_dir)) return false;
  return has_paired_config(machine_dir);
}

fs::path config_dir(const LocationContext& ctx) {
  if (auto v = env_text(ctx.env, "TARNBECK_CONFIG_DIR")) return cfg_home_dir(*v);
  if (is_machine_mode(ctx)) return machine_config_dir(ctx);
  fs::path user = user_dir_or_dot(ctx);
  fs::path machine = machine_config_dir(ctx);
  return should_borrow_machine_config(ctx, user, machine) ? machine : user;
}

fs::path config_path(const LocationContext& ctx) { return config_dir(ctx) / "config.toml"; }

std::optional<std::string> ui_build_file_path(const LocationContext& ctx) {
  fs::path dir;
  if (auto v = env_text(ctx.env, "TARNBECK_CONFIG_DIR")) {
    dir = cfg_home_dir(*v) / "ui";
  } else if (is_machine_mode(ctx)) {
    dir = machine_config_dir(ctx) / "ui";
  } else {
    auto root = user_config_root(ctx);
    if (!root) return std::nullopt;
    dir = *root / kProductDirName / "ui";
  }
  auto text = platform::read_file(dir / ".build");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;  // read as text
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

fs::path share_store_path(const LocationContext& ctx) {
  if (is_machine_mode(ctx)) return machine_config_dir(ctx) / "shares.toml";
  return user_dir_or_dot(ctx) / "shares.toml";
}

std::optional<fs::path> desktop_install_dir(const EnvLookup& env) {
  auto data = env_text(env, "XDG_DATA_HOME");
  if (data && fs::path(*data).is_absolute()) return fs::path(*data) / "TarnBeck";
  auto home = env_text(env, "HOME");
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / "TarnBeck";
  return std::nullopt;
}

fs::path default_share_path(const LocationContext& ctx) {
  fs::path public_dir;
  if (is_machine_mode(ctx)) {
    public_dir = "/srv/tarnbeck";
  } else if (auto home = env_text(ctx.env, "HOME"); home && !home->empty()) {
    public_dir = fs::path(*home) / "Public";
  } else if (ctx.home) {
    public_dir = *ctx.home / "Public";
  } else {
    public_dir = "Public";
  }
  return public_dir / "TarnBeck";
}

fs::path default_share_folder(const LocationContext& ctx, const fs::path& machine_root) {
  if (!is_synology_nas(machine_root)) return default_share_path(ctx);
  // The mixed-case name is tried on every volume before the lower-case one.
  for (const char* name : {"TarnBeck", "tarnbeck"}) {
    for (int n = 1; n <= 9; ++n) {
      fs::path candidate = machine_root / ("volume" + std::to_string(n)) / name;
      std::error_code ec;
      if (fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return machine_root / "volume1" / "tarnbeck";
}

fs::path sync_state_dir(const LocationContext& ctx) { return config_dir(ctx) / "sync"; }

fs::path config_dir() { return config_dir(LocationContext::from_process()); }
fs::path config_path() { return config_path(LocationContext::from_process()); }
bool is_machine_mode() { return is_machine_mode(LocationContext::from_process()); }
fs::path machine_config_dir() { return machine_config_dir(LocationContext::from_process()); }
std::optional<std::string> read_ui_build_id() {
  return ui_build_file_path(LocationContext::from_process());
}
fs::path share_store_path() { return share_store_path(LocationContext::from_process()); }
fs::path sync_state_dir() { return sync_state_dir(LocationContext::from_process()); }

}  // namespace tarnbeck::config
