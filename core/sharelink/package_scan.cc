#include "core/sharelink/package_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "core/base/unicode_text.h"
#include "core/base/utf8.h"
#include "platform/confined_dir.h"
#include "platform/dir_walker.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWalkHandles = 64;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool checked_add(std::uint64_t& sum, std::uint64_t add) {
  if (sum > kMax64 - add) return false;
  sum += add;
  return true;
}

std::uint64_t max_nodes_for(std::uint64_t max_entries) {
  if (max_entries == kDefaultPackageEntries) return 200000;
  std::uint64_t nodes = max_entries > kMax64 / 2 ? kMax64 : max_entries * 2;
  return std::max<std::uint64_t>(nodes, 1);
}

// Node set: portable path -> is a file.
using NodeSet = std::map<std::string, bool, std::less<>>;

std::optional<std::string> collision(const NodeSet& nodes, const std::string& path, bool file) {
  if (nodes.contains(path)) {
    return fmt::format("portable package path collision after NFC normalization: {}", path);
  }
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::string_view ancestor(path.data(), slash);
    auto it = nodes.find(ancestor);
    if (it != nodes.end() && it->second) {
      return fmt::format("portable package hierarchy collision: file {} is an ancestor of {}",
                         ancestor, path);
    }
  }
  if (file) {
    const std::string prefix = path + "/";
    auto it = nodes.lower_bound(prefix);
    if (it != nodes.end() && it->first.starts_with(prefix)) {
      return fmt::format("portable package hierarchy collision: file {} would contain descendants",
                         path);
    }
  }
  return std::nullopt;
}

// The walk's item as a portable path below |root|.
std::expected<std::string, std::string> portable_path_of(const fs::path& root,
                                                         const fs::path& item) {
  const std::string& full = item.native();
  const std::string& base = root.native();
  std::string_view rest;
  if (full.size() > base.size() && full.starts_with(base)) {
    rest = std::string_view(full).substr(base.size());
    if (base.back() != '/') {
      if (rest.front() != '/') {
        return std::unexpected(fmt::format("Failed to strip package root: {}", full));
      }
      rest.remove_prefix(1);
    }
  } else {
    return std::unexpected(fmt::format("Failed to strip package root: {}", full));
  }
  std::string joined;
  for (const fs::path& component : fs::path(rest)) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == ".." || name == "/") {
      return std::unexpected(fmt::format("Invalid package path component: {}", full));
    }
    if (!is_valid_utf8(name)) {
      return std::unexpected(fmt::format("Package path is not valid UTF-8: {}", utf8_lossy(full)));
    }
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return normalize_package_path(joined);
}

// Whether the directory holds anything that would be packaged (links do not count).
std::expected<bool, std::string> directory_is_empty(const fs::path& dir,
                                                    const ShareReader& reader) {
  auto opened = platform::ConfinedDir::open(dir);
  if (!opened) {
    return std::unexpected(
        fmt::format("Failed to read directory {}: {}", dir.string(), opened.error().message));
  }
  opened->read_as(reader);
  auto names = opened->list_names();
  if (!names) {
    return std::unexpected(
        fmt::format("Failed to read directory {}: {}", dir.string(), names.error().message));
  }
  for (const std::string& name : *names) {
    auto info = opened->entry_status(name);
    if (!info) {
      if (info.error().code == Errc::kNotFound) continue;  // gone meanwhile
      return std::unexpected(
          fmt::format("Failed to read directory entry: {}", info.error().message));
    }
    if (info->type != platform::EntryType::kSymlink) return false;
  }
  return true;
}

}  // namespace

std::uint64_t part_count_of(std::uint64_t total, std::uint64_t part_size) {
  if (total == 0 || part_size == 0) return 0;
  return total / part_size + (total % part_size != 0 ? 1 : 0);
}

std::expected<std::string, std::string> normalize_package_path(std::string_view text) {
  const bool drive =
      text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '/';
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos || drive ||
      text.back() == '/') {
    return std::unexpected(fmt::format("Invalid package path: {}", text));
  }
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid package path: NUL is not allowed"));
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    std::string_view component = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      return std::unexpected(fmt::format("Invalid package path component in {}", text));
    }
    if (!out.empty()) out += '/';
    out += normalize_nfc(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<std::uint64_t, std::string> package_zip_size(const std::vector<PackageEntry>& entries,
                                                           bool large) {
  std::uint64_t total = 0;
  const std::uint64_t descriptor = large ? 24 : 16;
  const std::uint64_t central = large ? 74 : 46;
  for (const PackageEntry& entry : entries) {
    const std::uint64_t n = entry.path.size() + (entry.is_dir() ? 1 : 0);
    if (n > kZipNameLimit) {
      return std::unexpected(fmt::format(
          "Package ZIP entry name is {} bytes and exceeds the 65535-byte header limit", n));
    }
    const std::uint64_t data = entry.is_dir() ? 0 : entry.size;
    if (!checked_add(total, 30 + n) || !checked_add(total, data) ||
        !checked_add(total, descriptor) || !checked_add(total, central + n)) {
      return std::unexpected(std::string("Package ZIP size overflow"));
    }
  }
  if (!checked_add(total, large ? 98 : 22)) {
    return std::unexpected(std::string("Package ZIP size overflow"));
  }
  return total;
}

std::expected<bool, std::string> zip_needs_large_form(const std::vector<PackageEntry>& entries) {
  if (entries.size() > kClassicEntryLimit) return true;
  for (const PackageEntry& entry : entries) {
    if (!entry.is_dir() && entry.size >= kLargeFileSize) return true;
  }
  auto classic = package_zip_size(entries, false);
  if (!classic) return std::unexpected(std::move(classic).error());
  return *classic >= kLargeFileSize;
}

std::expected<PackageScan, std::string> scan_package_folder(const fs::path& root,
                                                            std::uint64_t max_entries,
                                                            ShareReader reader) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return std::unexpected(fmt::format("Not a directory: {}", root.string()));
  }
  auto canonical = platform::canonical_path(root);
  if (!canonical) {
    return std::unexpected(
        fmt::format("Failed to resolve package root: {}", canonical.error().message));
  }
  PackageScan scan;
  scan.root = *canonical;
  scan.reader = std::move(reader);
  const std::uint64_t max_nodes = max_nodes_for(max_entries);
  NodeSet nodes;

  platform::DirWalker walker(scan.root, kWalkHandles);
  // A package holds the whole folder: a file its account could not read fails the scan.
  walker.read_as(scan.reader, platform::UnreadableEntry::kFail);
  while (true) {
    auto next = walker.next();
    if (!next) {
      return std::unexpected(fmt::format("Failed to walk directory: {}", next.error().message));
    }
    if (!*next) break;
    const platform::WalkEntry& item = **next;
    if (item.depth == 0) continue;
    if (item.type == platform::WalkEntry::Type::kSymlink) continue;
    const bool is_dir = item.type == platform::WalkEntry::Type::kDirectory;

    auto portable = portable_path_of(scan.root, item.path);
    if (!portable) return std::unexpected(std::move(portable).error());
    if (auto clash = collision(nodes, *portable, !is_dir)) return std::unexpected(*clash);
    if (nodes.size() >= max_nodes) {
      return std::unexpected(
          fmt::format("Package portable structure exceeds the maximum of {} nodes", max_nodes));
    }
    nodes.emplace(*portable, !is_dir);

    if (is_dir) {
      auto empty = directory_is_empty(item.path, scan.reader);
      if (!empty) return std::unexpected(std::move(empty).error());
      if (!*empty) continue;
      if (scan.entries.size() >= max_entries) {
        return std::unexpected(
            fmt::format("Package exceeds the maximum of {} entries", max_entries));
      }
      PackageEntry dir;
      dir.kind = PackageEntry::Kind::kDirectory;
      dir.path = std::move(*portable);
      scan.entries.push_back(std::move(dir));
      continue;
    }
    if (scan.entries.size() >= max_entries) {
      return std::unexpected(fmt::format("Package exceeds the maximum of {} entries", max_entries));
    }
    if (scan.file_count == kMax64)
      return std::unexpected(std::string("Package file count overflow"));
    ++scan.file_count;
    if (!checked_add(scan.logical_size, item.size)) {
      return std::unexpected(std::string("Package logical size overflow"));
    }
    PackageEntry file;
    file.path = std::move(*portable);
    file.root = scan.root;
    file.source_path = item.path;
    file.size = item.size;
    scan.entries.push_back(std::move(file));
  }

  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const PackageEntry& a, const PackageEntry& b) {
              if (a.path != b.path) return a.path < b.path;
              return a.is_dir() && !b.is_dir();
            });
  auto large = zip_needs_large_form(scan.entries);
  if (!large) return std::unexpected(std::move(large).error());
  auto size = package_zip_size(scan.entries, *large);
  if (!size) return std::unexpected(std::move(size).error());
  scan.archive_size = *size;
  return scan;
}

std::expected<PackageScan, std::string> scan_package_folder_default(const fs::path& root,
                                                                    ShareReader reader) {
  return scan_package_folder(root, kDefaultPackageEntries, std::move(reader));
}

std::vector<PackageFile> collect_package_entries(const PackageScan& scan) {
  std::vector<PackageFile> files;
  files.reserve(scan.file_count);
  for (const PackageEntry& entry : scan.entries) {
    if (!entry.is_dir()) files.emplace_back(entry.path, entry.size);
  }
  return files;
}

std::expected<UploadFileList, std::string> scan_files_for_upload(const fs::path& root) {
  auto scan = scan_package_folder_default(root);
  if (!scan) return std::unexpected(std::move(scan).error());
  UploadFileList list;
  list.files = collect_package_entries(*scan);
  if (list.files.empty()) return std::unexpected(std::string("Folder is empty"));
  list.root = scan->root;
  list.total_bytes = scan->logical_size;
  return list;
}

}  // namespace tarnbeck::sharelink
