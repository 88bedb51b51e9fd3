#include "core/transfer/receiver/io/bundle_entry_path.h"

#include <string>

namespace tarnbeck::transfer {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error refuse(std::string_view prefix, std::string_view path) {
  return Error(Errc::kInvalidInput, std::string(prefix) + std::string(path));
}

}  // namespace

Result<void> validate_bundle_entry_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return refuse("Illegal bundle entry path: ", path);
  }
  // A root, or a drive prefix as a Windows sender would write it ("C:", "C:\x", "C:x").
  if (path.front() == '/' || path.front() == '\\' ||
      (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':')) {
    return refuse("Bundle entry path must be relative: ", path);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") {
      return refuse("Illegal component in bundle entry path: ", path);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ok();
}

}  // namespace tarnbeck::transfer
