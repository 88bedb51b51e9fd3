/*
 * Guards the step from a scanned package folder to the bytes read out of it. One function opens a
 * single source file: it resolves root and file, turns away links and paths outside the root,
 * opens through confined directories, and compares the names again once a handle exists. The other
 * scans the folder anew and compares the result with an expected list before handing the scan
 * back. Both pass the reader on to the code that touches the disk, and both report a failure as
 * text in the unexpected value.
 */
#include "core/sharelink/source_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

// Component-wise: |path| is |root| or lies below it.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Names are compared whole, so the root /s/a takes in /s/a/b but not /s/ab, which a plain string
  // prefix test would accept.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // A path that runs out of names first, as /s does against /s/a, lies above the root.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::expected<platform::ConfinedFile, std::string> open_source_file_safely(
    const fs::path& root, const fs::path& source_path, const ShareReader& reader) {
  const std::string shown = source_path.string();
  auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) {
    return std::unexpected(fmt::format("Source package root could not be resolved: {}",
                                       canonical_root.error().message));
  }
  auto canonical = platform::canonical_path(source_path);
  if (!canonical) {
    return std::unexpected(
        fmt::format("Source file could not be resolved safely: {}", canonical.error().message));
  }
  // The root has to be excluded separately, because within() counts a path as lying inside itself.
  if (!within(*canonical, *canonical_root) || *canonical == *canonical_root) {
    return std::unexpected(fmt::format("Source file escaped package root: {}", shown));
  }
  std::error_code ec;
  // Looks at the entry itself without following it. The canonical path has already followed any
  // link, so a link to another file inside the root passes the check above and is caught here.
  const fs::file_status own = fs::symlink_status(source_path, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Source file metadata could not be verified: {}", ec.message()));
  }
  if (fs::is_symlink(own)) {
    return std::unexpected(fmt::format("Source file changed into a symlink: {}", shown));
  }

  // Opened beneath the root one component at a time, refusing links on the way: a link
  // swapped in after the checks above cannot lead the read outside the root.
  const fs::path relative = canonical->lexically_relative(*canonical_root);
  // The lambda gathers the failures of all three opening steps into one Result, so error codes are
  // turned into texts in a single place below.
  auto opened = [&]() -> Result<platform::ConfinedFile> {
    auto dir = platform::ConfinedDir::open(*canonical_root);
    if (!dir) return std::move(dir).error();
    // Set before the first descent, so that the folders on the way are opened for the reader's
    // account and not just the file.
    dir->read_as(reader);
    auto parent = dir->open_dir(relative.parent_path());
    if (!parent) return std::move(parent).error();
    return parent->open_file(relative.filename().native());
  }();
  if (!opened) {
    if (opened.error().code == Errc::kInvalidInput) {
      return std::unexpected(
          fmt::format("Source file changed and is no longer a regular file: {}", shown));
    }
    return std::unexpected(
        fmt::format("Source file could not be opened safely: {}", opened.error().message));
  }
  // Asked of the open handle, not of the path, so a later rename cannot change which file the
  // answer describes.
  auto status = opened->status();
  if (!status) {
    return std::unexpected(
        fmt::format("Source file metadata could not be verified: {}", status.error().message));
  }
  if (status->type != platform::EntryType::kRegular) {
    return std::unexpected(
        fmt::format("Source file changed and is no longer a regular file: {}", shown));
  }
  auto again = platform::canonical_path(source_path);
  if (!again) {
    return std::unexpected(
        fmt::format("Source file could not be re-resolved safely: {}", again.error().message));
  }
  std::error_code same_ec;
  const bool same_file = fs::equivalent(*again, *canonical_root / relative, same_ec);
  if (*again != *canonical || !within(*again, *canonical_root) || same_ec || !same_file) {
    return std::unexpected(
        fmt::format("Source file changed or escaped package root while opening: {}", shown));
  }
  // The handle must be the file the path names now.
  auto named = platform::ConfinedDir::open(*canonical_root);
  if (named) {
    auto parent = named->open_dir(relative.parent_path());
    auto info = parent ? parent->entry_status(relative.filename().native())
                       : Result<platform::EntryInfo>(std::move(parent).error());
    // Inode numbers are unique only within one device, so both numbers have to match.
    if (!info || info->device != status->device || info->inode != status->inode) {
      return std::unexpected(
          fmt::format("Source file changed or escaped package root while opening: {}", shown));
    }
  }
  return std::move(*opened);
}

std::expected<PackageScan, std::string> verify_source_unchanged(
    const fs::path& root, const std::vector<PackageFile>& expected, std::uint64_t expected_total,
    bool keep_scan_order, ShareReader reader) {
  auto scan = scan_package_folder_default(root, std::move(reader));
  if (!scan) return std::unexpected(std::move(scan).error());

  std::vector<PackageFile> normalized;
  normalized.reserve(expected.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& [path, size] : expected) {
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    auto portable = normalize_package_path(slashed);
    if (!portable) return std::unexpected(std::move(portable).error());
    // Two spellings can meet in one name: "a\b" and "a/b" both become "a/b". Such a list is
    // refused here, since it could not be matched one to one with files on disk.
    if (!seen.insert(*portable).second) {
      return std::unexpected(
          fmt::format("{}: duplicate normalized path {}", kSourceChangedText, *portable));
    }
    normalized.emplace_back(std::move(*portable), size);
  }
  // Copied before the sort, because the caller's order is needed again when the result is rebuilt
  // at the end.
  std::vector<PackageFile> in_expected_order = normalized;
  std::sort(normalized.begin(), normalized.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.first < b.first; });

  const std::vector<PackageFile> scanned = collect_package_entries(*scan);
  // Vector comparison depends on order, hence the sort by path above. The total is checked on its
  // own: a list holding just a.txt with size 1 and a total of 2 fails although the files match.
  if (scanned != normalized || expected_total != scan->logical_size) {
    return std::unexpected(std::string(kSourceChangedText));
  }
  if (keep_scan_order) return std::move(*scan);

  std::map<std::string, PackageEntry, std::less<>> by_path;
  for (PackageEntry& entry : scan->entries) {
    // Directory entries are dropped here, so a result in the expected order holds files alone,
    // unlike the scan returned just above.
    if (!entry.is_dir()) {
      // The key is copied out first, because the entry that owns the path is moved away in the
      // next statement.
      std::string key = entry.path;
      by_path.emplace(std::move(key), std::move(entry));
    }
  }
  PackageScan ordered;
  ordered.root = scan->root;
  ordered.reader = scan->reader;
  ordered.file_count = scan->file_count;
  ordered.logical_size = scan->logical_size;
  ordered.entries.reserve(in_expected_order.size());
  for (const auto& [path, size] : in_expected_order) {
    auto it = by_path.find(path);
    if (it == by_path.end()) {
      return std::unexpected(
          fmt::format("{}: missing normalized path {}", kSourceChangedText, path));
    }
    ordered.entries.push_back(std::move(it->second));
    by_path.erase(it);
  }
  // The archive size is worked out afresh for the rebuilt list instead of being taken from the
  // scan, whose entries may include directories. The form must be settled first, as the size is
  // computed for it.
  auto large = zip_needs_large_form(ordered.entries);
  if (!large) return std::unexpected(std::move(large).error());
  auto size = package_zip_size(ordered.entries, *large);
  if (!size) return std::unexpected(std::move(size).error());
  ordered.archive_size = *size;
  return ordered;
}

}  // namespace tarnbeck::sharelink
