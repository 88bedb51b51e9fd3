/*
 * Judges a path by where its nearest existing part really leads, not by its spelling alone.
 * resolve_share_path and check_beneath both make the root canonical on each call, climb from the
 * path towards "/" until something exists, resolve its links and compare the result with the root
 * component by component. They differ in where they start: resolve_share_path looks at the path
 * itself first, check_beneath at its parent. Nothing is kept between calls, so an answer describes
 * the file system only as it stood during that call.
 */
#include "core/transfer/receiver/io/share_path.h"

#include <system_error>

#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;
namespace {

// True when |path| starts with |base| component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  // Whole components are compared, so "/srv/share2" does not lie under "/srv/share", as a plain
  // string prefix would have it. Equal paths count as under.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// A missing entry and a file standing where a folder is needed both mean "not there" and clear
// |ec|, so the callers climb on. Any other failure stays in |ec| and must be checked before the
// result is used. A dangling link exists here.
bool exists_no_follow(const fs::path& p, std::error_code& ec) {
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    ec.clear();
    return false;
  }
  return !ec && fs::exists(st);
}

Error outside() { return Error(Errc::kPermission, kPathOutsideShare); }

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    // Empty parts from doubled or trailing separators pass; only a part that is exactly ".." is
    // refused.
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<fs::path> resolve_share_path(const fs::path& share_root, std::string_view requested) {
  if (!is_safe_relative_path(requested)) return Error(Errc::kInvalidInput, kPathTraversal);
  // The leading separators must go: joining an absolute path with operator/ would discard the
  // share root altogether.
  std::size_t skip = requested.find_first_not_of("/\\");
  std::string_view rest = skip == std::string_view::npos ? "" : requested.substr(skip);
  fs::path joined = share_root / fs::path(std::string(rest));

  std::error_code ec;
  fs::path base = fs::canonical(share_root, ec);
  if (ec) return Error(Errc::kNotFound, "Share base path invalid: " + ec.message(), ec);

  // Existence is tested without following a final link: a link (even a dangling one) is judged
  // by where it leads, so a write through it can never land outside the share.
  bool present = exists_no_follow(joined, ec);
  if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
  if (present) {
    fs::path canonical = fs::canonical(joined, ec);
    if (ec == std::errc::no_such_file_or_directory) return outside();  // dangling link
    if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
    if (lies_under(canonical, base)) return canonical;
    return outside();
  }

  // Nothing stands at the joined path, so the nearest existing ancestor decides. For
  // "docs/new/deeper" with only "docs" present, "docs/new" is passed over and "docs" is resolved;
  // for "escape/new-file" the link "escape" is resolved and its target judged.
  fs::path current = joined;
  for (;;) {
    fs::path parent = current.parent_path();
    // The climb ends at the top of the path, where parent_path() returns the same path again or
    // nothing.
    if (parent.empty() || parent == current) return outside();
    bool found = exists_no_follow(parent, ec);
    if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
    if (found) {
      fs::path canonical = fs::canonical(parent, ec);
      if (ec == std::errc::no_such_file_or_directory) return outside();
      if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
      if (lies_under(canonical, base)) return joined;
      return outside();
    }
    current = parent;
  }
}

Result<void> check_beneath(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return Error(Errc::kNotFound, "Share base path invalid: " + ec.message(), ec);
  fs::path current = target.parent_path();
  for (;;) {
    if (current.empty()) return outside();
    bool found = exists_no_follow(current, ec);
    if (ec == std::errc::filename_too_long) {
      // Too long for the system to name: judged by the nearest ancestor it can name.
      ec.clear();
      found = false;
    }
    if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
    if (found) {
      fs::path canonical = fs::canonical(current, ec);
      if (ec == std::errc::no_such_file_or_directory) return outside();
      if (ec) return Error(Errc::kIo, "IO error: " + ec.message(), ec);
      if (lies_under(canonical, base)) return ok();
      return outside();
    }
    fs::path parent = current.parent_path();
    if (parent == current) return outside();
    current = parent;
  }
}

std::string dest_name_conflict_message(const fs::path& path) {
  std::string name;
  fs::path last = path.filename();
  if (last.empty()) last = path.parent_path().filename();  // "dir/" names "dir"
  std::string text = last.string();
  if (is_valid_utf8(text)) name = text;
  return "[code:dest_name_conflict] A folder or file with the same name already exists at the "
         "destination, so \"" +
         name + "\" couldn't be saved. Remove or rename it and try the transfer again.";
}

}  // namespace tarnbeck::transfer
