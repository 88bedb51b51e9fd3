#include "apps/endpoint/desktop/find_cli.h"

#include <string_view>

#include "core/config/env.h"
#include "core/config/locations.h"

namespace tarnbeck::desktop {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec)) && !ec;
}

// The first absolute directory of |path_var| holding an executable regular file |name|.
std::optional<fs::path> search_path_for(std::string_view path_var, std::string_view name) {
  while (true) {
    const auto colon = path_var.find(':');
    const fs::path dir(path_var.substr(0, colon));
    if (dir.is_absolute()) {
      fs::path candidate = dir / name;
      std::error_code ec;
      const fs::file_status st = fs::status(candidate, ec);
      const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      if (!ec && fs::is_regular_file(st) && (st.permissions() & exec) != fs::perms::none) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_var.remove_prefix(colon + 1);
  }
}

// |p| with "." components and empty (doubled or trailing separator) components dropped.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

CliSearch CliSearch::from_process() {
  const config::LocationContext ctx = config::LocationContext::from_process();
  CliSearch s;
  s.executable = ctx.executable;
  s.config_root = config::user_config_root(ctx);
  s.search_path = config::env_text(ctx.env, "PATH");
  s.home = ctx.home;
  return s;
}

std::optional<fs::path> find_cli(const CliSearch& s) {
  if (s.executable && s.executable->has_parent_path()) {
    const fs::path d = s.executable->parent_path();
    for (const fs::path& c : {d / "bin" / "tarnbeck", d / "tarnbeck"}) {
      if (is_file(c)) return c;
    }
  }
  if (s.config_root) {
    fs::path c = *s.config_root / "tarnbeck" / "bin" / "tarnbeck";
    if (is_file(c)) return c;
  }
  if (s.search_path) {
    if (auto c = search_path_for(*s.search_path, "tarnbeck")) return c;
  }
  for (const fs::path& c : s.fixed) {
    if (is_file(c)) return c;
  }
  if (s.home) {
    fs::path c = *s.home / ".local" / "bin" / "tarnbeck";
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cli() { return find_cli(CliSearch::from_process()); }

bool is_shipped_cli(const fs::path& program, const std::optional<fs::path>& desktop_executable) {
  if (!desktop_executable || !desktop_executable->has_parent_path()) return false;
  if (!program.has_parent_path()) return false;
  const auto d = components(desktop_executable->parent_path());
  auto bin = d;
  bin.push_back("bin");
  const auto c = components(program.parent_path());
  return c == d || c == bin;
}

}  // namespace tarnbeck::desktop
