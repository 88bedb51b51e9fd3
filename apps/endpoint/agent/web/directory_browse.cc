#include "apps/endpoint/agent/web/directory_browse.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/base/utf8.h"

namespace tarnbeck::agent::web {

namespace fs = std::filesystem;

namespace {

// Text prefixes of canonical paths that are never listed.
constexpr std::array<std::string_view, 5> kBlockedPrefixes = {"/proc", "/sys", "/dev", "/boot",
                                                              "/etc/shadow"};

std::string chosen_directory(const std::optional<std::string>& path,
                             const std::optional<std::string>& home) {
  if (path && !path->empty()) return *path;
  if (home && is_valid_utf8(*home)) return *home;
  return "/";
}

}  // namespace

Result<std::vector<DirectoryEntry>> browse_directory(const std::optional<std::string>& path,
                                                     const std::optional<std::string>& home) {
  const std::string chosen = chosen_directory(path, home);
  std::error_code ec;
  const fs::file_status status = fs::status(chosen, ec);
  if (ec || !fs::exists(status)) {
    return Error(Errc::kNotFound, "Path does not exist: " + chosen);
  }
  if (!fs::is_directory(status)) {
    return Error(Errc::kInvalidInput, "Path is not a directory");
  }
  const fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return Error(Errc::kIo, "Cannot resolve path: " + ec.message(), ec);
  const std::string canonical_text = canonical.native();
  for (std::string_view prefix : kBlockedPrefixes) {
    if (canonical_text.starts_with(prefix)) {
      return Error(Errc::kPermission, "Access denied");
    }
  }

  fs::directory_iterator it(canonical, ec);
  if (ec) return Error(Errc::kIo, "Cannot read directory: " + ec.message(), ec);
  std::vector<DirectoryEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().native();
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // The entry's own type: a link to a directory is not a directory here.
    const fs::file_status own = entry.symlink_status(type_ec);
    if (type_ec) continue;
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
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) {
                     if (a.is_dir != b.is_dir) return a.is_dir;
                     return a.name < b.name;
                   });
  return entries;
}

}  // namespace tarnbeck::agent::web
