// OVERVIEW: a directory made and narrowed for one owner without following links: the folder
// itself is created and then given its owner and mode through a handle opened on it, so a
// symbolic link standing in its place is refused instead of followed.
//
// Thin wrappers of system calls; no state; thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/base/result.h"

namespace tarnbeck::platform {

// Creates |dir| (with |mode|) and its missing parents. The last component must end up a real
// directory: a link there, even one to a directory, is refused (ELOOP) and never followed.
// An existing directory is left as it is. Errors: kIo, kPermission, kNotFound.
Result<void> make_directory_no_follow(const std::filesystem::path& dir, mode_t mode = 0700);

// Creates |dir| (with |mode|) and its missing parents as make_directory_no_follow does, and keeps
// it only when it is this process's own: the directory is opened without following a link, must
// belong to the effective user and is given |mode| through that handle. A folder another account
// made, or a link in its place, is refused and left as it is. Errors: kIo (ELOOP for a link,
// ENOTDIR, ...), kPermission "the folder {} belongs to another account (uid {})".
Result<void> make_own_directory(const std::filesystem::path& dir, mode_t mode);

// True when |dir| (links followed) is a directory of the effective user that gives no other
// account any access (no group or other permission bits).
bool is_private_directory(const std::filesystem::path& dir);

// Makes the directory |dir| belong to |owner| (its group kept) with |mode|, acting on the
// directory itself: a link at |dir| is refused (ENOTDIR or ELOOP), never followed. The owner is
// changed only when it differs, so a process that already owns the folder needs no privilege.
// Errors: kIo, kPermission (EPERM when another owner is asked for without root), kNotFound.
Result<void> restrict_directory(const std::filesystem::path& dir, uid_t owner, mode_t mode);

// Gives the directory |dir| the owner |owner|, the group |group| and |mode| (special bits such
// as set-group-id included), acting on the directory itself as restrict_directory does.
// Errors: kIo, kPermission, kNotFound.
Result<void> share_directory_with_group(const std::filesystem::path& dir, uid_t owner, gid_t group,
                                        mode_t mode);

}  // namespace tarnbeck::platform
