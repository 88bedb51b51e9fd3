// OVERVIEW: the check every path of a bundle or DirectPack manifest passes before it is joined
// to a directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "platform/confined_dir.h"

namespace tarnbeck::transfer {

// The longest entry path and the longest name in it, in bytes: the system's own limits for a
// path and for one name. Every name takes a byte and a separator, so an entry lies at most
// kMaxBundleEntryDepth folders deep, and one entry makes at most that many folders.
inline constexpr std::size_t kMaxBundleEntryPathBytes = platform::kMaxPathBytes;
inline constexpr std::size_t kMaxBundleEntryNameBytes = platform::kMaxNameBytes;
inline constexpr std::size_t kMaxBundleEntryDepth = (kMaxBundleEntryPathBytes + 1) / 2;

// Success when |path| is a relative path of plain names (split at "/" and "\").
// Errors (kInvalidInput; message is the whole text):
//   "Illegal bundle entry path: <path>"              empty, or holds a NUL character
//   "Bundle entry path must be relative: <path>"     begins with "/" or "\", or with a drive
//                                                     ("C:", "C:\x")
//   "Illegal component in bundle entry path: <path>" an empty, "." or ".." component
//   "Bundle entry path longer than 4095 bytes (<n>): <start of path>..."
//   "Bundle entry name longer than 255 bytes in: <start of path>..."
Result<void> validate_bundle_entry_path(std::string_view path);

// The folders the entries of |manifest_json| (a JSON array of {"path","size"}) lie in, each
// counted once with every folder on its way: the most that unpacking them makes. Folders are
// split at "/" as the unpack splits them; 0 for a manifest that does not parse.
std::uint64_t bundle_folder_count(std::string_view manifest_json);

}  // namespace tarnbeck::transfer
