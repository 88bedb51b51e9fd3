// OVERVIEW: the post-update notice. At every start the daemon compares the build recorded in
// "update-notice.json" (in the configuration directory) with the running one; when the build
// changed it records which build was replaced, by which, and when, so that the status and the
// web interface can tell the user once.
//
// The file: a JSON object with "lastBuild" (text) and "notice" ({"fromBuild", "toBuild",
// "appliedAt"}, all text), each left out when absent, written with two-space indentation, ": "
// between key and value, the notice's keys in that order and no final line break.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::agent {

// "update-notice.json" beside |config_path| (the bare name when it has no directory).
std::filesystem::path update_notice_path(const std::filesystem::path& config_path);

// Reads |path| and rewrites it when the running build |build| is not the one it records:
//  - missing, unreadable or not such an object: {"lastBuild": build};
//  - "lastBuild" equal to |build|: nothing is written;
//  - another "lastBuild": {"lastBuild": build, "notice": {"fromBuild": that build,
//    "toBuild": build, "appliedAt": |now_text|}};
//  - no "lastBuild": "lastBuild" set to |build|, a well-formed "notice" kept.
// The write replaces the file whole (atomically, owner-only). Errors: the write's (kIo,
// kPermission, kNotFound); the daemon's start ignores them.
Result<void> record_update_notice(const std::filesystem::path& path, std::string_view build,
                                  std::string_view now_text);

// The same for the running build (build_id()).
Result<void> record_update_notice(const std::filesystem::path& path, std::string_view now_text);

// Clears the notice once the user has seen it: the file is rewritten (atomically, owner-only)
// with its "lastBuild" only. A file that cannot be read or holds no notice is left untouched.
// Errors: the write's.
Result<void> acknowledge_update_notice(const std::filesystem::path& path);

}  // namespace tarnbeck::agent
