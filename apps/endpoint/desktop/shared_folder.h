// OVERVIEW: the shared folder ("TarnBeck" in the public folder, the agent's default share) and
// its place in the file manager: one GTK bookmark line in $XDG_CONFIG_HOME/gtk-3.0/bookmarks
// (else ~/.config/gtk-3.0/bookmarks). Nothing is written inside the folder itself.
//
// All of it is best effort: each failure is one warning in the log and ends only its own step.
// ensure_shared_folder runs on a thread of its own at every start; undecorate_shared_folder on
// the uninstall thread. Neither keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::desktop {

std::filesystem::path shared_folder_path(const config::LocationContext& ctx);

// The GTK bookmarks file. Errors: kNotFound when no configuration root is known (neither
// XDG_CONFIG_HOME nor a home folder).
Result<std::filesystem::path> bookmarks_path(const config::LocationContext& ctx);

// "file://" and |folder| with every byte outside the unreserved set and "/" percent-encoded.
std::string folder_uri(const std::filesystem::path& folder);

// |text| with the line "<uri> TarnBeck" appended unless a line for |uri| is there already.
std::string with_bookmark(std::string_view text, std::string_view uri);
// |text| without any line for |uri|.
std::string without_bookmark(std::string_view text, std::string_view uri);

// Adds or removes the folder's bookmark line, the file manager's quick-access list. Errors:
// kIo, kPermission, kCorrupt (a bookmarks file that is not a regular file).
Result<void> pin_to_quick_access(const std::filesystem::path& bookmarks,
                                 const std::filesystem::path& folder);
Result<void> unpin_from_quick_access(const std::filesystem::path& bookmarks,
                                     const std::filesystem::path& folder);

// Creates the folder (and its parents) and adds its bookmark. Failures go to the log only.
void ensure_shared_folder(const config::LocationContext& ctx);
// Removes the folder's bookmark; the folder and its files stay. Failures go to the log only.
void undecorate_shared_folder(const config::LocationContext& ctx);

}  // namespace tarnbeck::desktop
