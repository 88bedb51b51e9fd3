// OVERVIEW: confining a path that arrived in a request to the folder of a share, and the text
// that refuses a file where a folder of the same name stands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::transfer {

// Error texts of resolve_share_path (the first two exactly; the others take the system text).
inline constexpr char kPathTraversal[] = "Path traversal attempt detected";
inline constexpr char kPathOutsideShare[] = "Path is outside Share boundary";

// False when |path| holds a NUL character or, split at "/" and "\", a ".." component. Names
// such as "..." or "a..b" pass.
bool is_safe_relative_path(std::string_view path);

// The absolute path that |requested| names below |share_root|, or a refusal. Leading "/" and
// "\" are dropped first, so "/docs/a" means "docs/a" below the root. The root is made
// canonical on every call. When the joined path exists its canonical form is returned (links
// resolved); when it does not, the deepest existing ancestor must resolve below the root and
// the joined path is returned as composed, for the caller to create. A link inside the share
// that leads outside it is therefore refused.
// Errors (message is the whole text):
//   kInvalidInput "Path traversal attempt detected"  (NUL or ".." component)
//   kPermission   "Path is outside Share boundary"
//   kNotFound     "Share base path invalid: <system text>"  (the root cannot be made canonical)
//   kIo           "IO error: <system text>"
Result<std::filesystem::path> resolve_share_path(const std::filesystem::path& share_root,
                                                 std::string_view requested);

// Success when |target| (which need not exist) lies beneath |root| once every link on the way
// that exists is followed: the deepest existing ancestor of |target| (or |target| itself when
// it exists and is not a link) must resolve inside the canonical |root|. A final component that
// is a link is judged by its parent only, since renaming onto it replaces the link itself.
// Ancestors too long for the system to name are passed over for the nearest one it can name:
// what is made below that is made through handles that follow no link.
// Errors: kPermission "Path is outside Share boundary"; kNotFound "Share base path invalid: <e>";
// kIo "IO error: <e>".
Result<void> check_beneath(const std::filesystem::path& root, const std::filesystem::path& target);

// "[code:dest_name_conflict] A folder or file with the same name already exists at the
// destination, so "<last component>" couldn't be saved. Remove or rename it and try the
// transfer again." The name is empty when |path| has no last component or it is not UTF-8.
std::string dest_name_conflict_message(const std::filesystem::path& path);

}  // namespace tarnbeck::transfer
