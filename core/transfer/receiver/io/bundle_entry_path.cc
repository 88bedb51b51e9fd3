#include "core/transfer/receiver/io/bundle_entry_path.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/transfer/common/bundle_manifest.h"

namespace tarnbeck::transfer {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error refuse(std::string_view prefix, std::string_view path) {
  return Error(Errc::kInvalidInput, std::string(prefix) + std::string(path));
}

// A path too long to show whole: its start, so the message stays short.
std::string shown_start(std::string_view path) {
  constexpr std::size_t kShown = 64;
  if (path.size() <= kShown) return std::string(path);
  return std::string(path.substr(0, kShown)) + "...";
}

}  // namespace

Result<void> validate_bundle_entry_path(std::string_view path) {
  // Checked first, so no message below carries more than a path the system could hold.
  if (path.size() > kMaxBundleEntryPathBytes) {
    return Error(Errc::kInvalidInput, "Bundle entry path longer than " +
                                          std::to_string(kMaxBundleEntryPathBytes) + " bytes (" +
                                          std::to_string(path.size()) + "): " + shown_start(path));
  }
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return refuse("Illegal bundle entry path: ", path);
  }
  // Absolute: a path from this system's root, a drive with its root as a Windows sender writes
  // it ("C:\x", "C:/x"), or a share ("\\server\x"). A root alone ("\x") or a drive alone ("C:x")
  // is a component that is no plain name.
  const bool drive = path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
  if (path.front() == '/' || path.starts_with("\\\\") ||
      (drive && path.size() >= 3 && (path[2] == '/' || path[2] == '\\'))) {
    return refuse("Bundle entry path must be relative: ", path);
  }
  if (path.front() == '\\' || drive) {
    return refuse("Illegal component in bundle entry path: ", path);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") {
      return refuse("Illegal component in bundle entry path: ", path);
    }
    if (part.size() > kMaxBundleEntryNameBytes) {
      return Error(Errc::kInvalidInput, "Bundle entry name longer than " +
                                            std::to_string(kMaxBundleEntryNameBytes) +
                                            " bytes in: " + shown_start(path));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ok();
}

std::uint64_t bundle_folder_count(std::string_view manifest_json) {
  Result<std::vector<BundleEntry>> entries = read_bundle_entries(manifest_json);
  if (!entries) return 0;
  std::unordered_set<std::string_view> folders;
  for (const BundleEntry& entry : *entries) {
    const std::string_view path(entry.path);
    // From the deepest folder up, until one already counted: its own are counted with it.
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!folders.insert(path.substr(0, slash)).second) break;
    }
  }
  return folders.size();
}

}  // namespace tarnbeck::transfer
