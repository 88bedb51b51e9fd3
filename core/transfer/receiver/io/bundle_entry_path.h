// OVERVIEW: the check every path of a bundle or DirectPack manifest passes before it is joined
// to a directory.
#pragma once

#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::transfer {

// Success when |path| is a relative path of plain names (split at "/" and "\").
// Errors (kInvalidInput; message is the whole text):
//   "Illegal bundle entry path: <path>"              empty, or holds a NUL character
//   "Bundle entry path must be relative: <path>"     begins with "/" or "\", or with a drive
//                                                     ("C:", "C:\x")
//   "Illegal component in bundle entry path: <path>" an empty, "." or ".." component
Result<void> validate_bundle_entry_path(std::string_view path);

}  // namespace tarnbeck::transfer
