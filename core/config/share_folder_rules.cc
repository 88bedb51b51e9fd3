#include "core/config/share_folder_rules.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <system_error>

#include "core/base/utf8.h"
#include "core/config/locations.h"

namespace tarnbeck::config {

namespace fs = std::filesystem;

bool folder_is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

constexpr std::array<std::string_view, 7> kSystemFolders = {"/etc",  "/proc", "/sys", "/dev",
                                                            "/boot", "/run",  "/root"};

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_whole_file_system(const fs::path& folder) {
  return folder.has_root_directory() && folder.relative_path().empty();
}

bool is_system_folder(const fs::path& folder) {
  for (std::string_view system : kSystemFolders) {
    if (folder_is_within(folder, fs::path(system))) return true;
  }
  return false;
}

std::string_view holder_text(AgentFolder::Kind kind) {
  switch (kind) {
    case AgentFolder::Kind::kConfiguration:
      return "the agent's configuration directory";
    case AgentFolder::Kind::kState:
      return "the agent's state directory";
    case AgentFolder::Kind::kSlots:
      return "the agent's program slots";
  }
  return "the agent's folders";
}

}  // namespace

std::vector<AgentFolder> agent_folders(const fs::path& config_path, const fs::path& slots_dir) {
  std::vector<AgentFolder> out;
  fs::path config_dir = config_path.parent_path();
  if (config_dir.empty()) config_dir = ".";
  out.push_back({AgentFolder::Kind::kConfiguration, canonical_or_normal(fs::absolute(config_dir))});
  out.push_back({AgentFolder::Kind::kState, canonical_or_normal(machine_config_dir())});
  if (!slots_dir.empty()) {
    out.push_back({AgentFolder::Kind::kSlots, canonical_or_normal(fs::absolute(slots_dir))});
  }
  return out;
}

FolderStanding folder_standing(const fs::path& canonical, const std::vector<AgentFolder>& agent) {
  if (is_system_folder(canonical)) return FolderStanding::kClosed;
  for (const AgentFolder& a : agent) {
    if (folder_is_within(canonical, a.path)) return FolderStanding::kClosed;
  }
  if (is_whole_file_system(canonical)) return FolderStanding::kHolder;
  for (const AgentFolder& a : agent) {
    if (folder_is_within(a.path, canonical)) return FolderStanding::kHolder;
  }
  return FolderStanding::kOpen;
}

std::optional<std::string> share_folder_refusal(const fs::path& canonical,
                                                const std::vector<AgentFolder>& agent) {
  const std::string text = utf8_lossy(canonical.native());
  if (is_whole_file_system(canonical)) {
    return fmt::format("Share path {} is the whole file system", text);
  }
  if (is_system_folder(canonical)) return fmt::format("Share path {} is a system folder", text);
  for (const AgentFolder& a : agent) {
    if (folder_is_within(canonical, a.path)) {
      return fmt::format("Share path {} is one of the agent's own folders", text);
    }
  }
  for (const AgentFolder& a : agent) {
    if (folder_is_within(a.path, canonical)) {
      return fmt::format("Share path {} contains {}", text, holder_text(a.kind));
    }
  }
  return std::nullopt;
}

}  // namespace tarnbeck::config
