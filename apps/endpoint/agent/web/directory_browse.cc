#include "apps/endpoint/agent/web/directory_browse.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/base/utf8.h"

namespace tarnbeck::agent::web {

namespace fs = std::filesystem;

namespace {

bool closed(const fs::path& canonical, const BrowseRules& rules) {
  return config::folder_standing(canonical, rules.agent_folders, rules.machine) ==
         config::FolderStanding::kClosed;
}

std::string chosen_directory(const std::optional<std::string>& path,
                             const std::optional<std::string>& home, const BrowseRules& rules) {
  if (path && !path->empty()) return *path;
  if (home && is_valid_utf8(*home)) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(*home, ec);
    if (!ec && !closed(canonical, rules)) return *home;
  }
  return "/";
}

// Whether the entry |own| (its own type) at |at| is shown.
bool shown(const fs::path& at, const fs::file_status& own, const BrowseRules& rules) {
  if (rules.shareable_only && !fs::is_directory(own)) return false;
  if (fs::is_symlink(own)) {
    std::error_code ec;
    const fs::path target = fs::canonical(at, ec);
    return ec || !closed(target, rules);
  }
  return !closed(at, rules);
}

}  // namespace

Result<std::vector<DirectoryEntry>> browse_directory(const std::optional<std::string>& path,
                                                     const std::optional<std::string>& home,
                                                     const BrowseRules& rules) {
  const std::string chosen = chosen_directory(path, home, rules);
  std::error_code ec;
  // A path holding NUL names nothing: the system would read it only up to the NUL.
  const fs::file_status status = chosen.find('\0') == std::string::npos
                                     ? fs::status(chosen, ec)
                                     : fs::file_status(fs::file_type::not_found);
  if (ec || !fs::exists(status)) {
    return Error(Errc::kNotFound, "Path does not exist: " + chosen);
  }
  if (!fs::is_directory(status)) {
    return Error(Errc::kInvalidInput, "Path is not a directory");
  }
  const fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return Error(Errc::kIo, "Cannot resolve path: " + ec.message(), ec);
  if (closed(canonical, rules)) return Error(Errc::kPermission, "Access denied");

  fs::directory_iterator it(canonical, ec);
  if (ec) return Error(Errc::kIo, "Cannot read directory: " + ec.message(), ec);
  std::vector<DirectoryEntry> entries;
  // A step that fails also ends the walk: its error is looked at before the end is, so that a
  // listing cut short is never answered as the whole folder.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // The entry's own type: a link to a directory is not a directory here.
    const fs::file_status own = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (!shown(canonical / name, own, rules)) continue;
    DirectoryEntry out;
    out.name = utf8_lossy(name);
    out.path = utf8_lossy((canonical / name).native());
    out.is_dir = fs::is_directory(own);
    if (fs::is_regular_file(own)) {
      std::error_code size_ec;
      const std::uintmax_t size = entry.file_size(size_ec);
      out.size = size_ec ? 0 : static_cast<std::uint64_t>(size);
    }
    entries.push_back(std::move(out));
  }
  if (ec) return Error(Errc::kIo, "Cannot read directory: " + ec.message(), ec);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) {
                     if (a.is_dir != b.is_dir) return a.is_dir;
                     return a.name < b.name;
                   });
  return entries;
}

}  // namespace tarnbeck::agent::web
