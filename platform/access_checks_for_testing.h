// OVERVIEW: permission bits that bind a test even when it runs as root.
//
// Root passes every permission check through the capabilities CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER, so a folder made unreadable with chmod stays readable to
// it, and it may change the mode of another user's file. While an EnforcedAccessChecks object
// is alive, the calling thread holds none of them in its effective set (they stay permitted and
// come back at destruction), and the kernel applies mode bits and ownership to it as to any
// other user. For tests only; other threads are not affected.
//
// The functions beside it set up the files such a test needs: another account's files, and
// access lists.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_access.h"

namespace tarnbeck::platform {

// Whether the process runs as root (and so may give files to other accounts).
bool running_as_root_for_testing();
// Makes the whole process run as |uid| and |gid| for good (real, effective and saved ids), for a
// child process of a test; false when the process may not (it is not root).
bool become_account_for_testing(uid_t uid, gid_t gid);
// Lets the account of the process start no further process or thread (|allowed| false), or as
// many as its hard limit allows again (true). Binds an account other than root only; false
// when the limit cannot be changed.
bool allow_new_threads_for_testing(bool allowed);
// Gives |path| to |uid| and |gid| and sets its mode to |mode|; false when either fails.
bool give_file_for_testing(const std::filesystem::path& path, uid_t uid, gid_t gid, unsigned mode);
// Sets the "system.posix_acl_access" attribute of |path| to |value|; false (errno set) when the
// file system keeps no access lists or refuses it.
bool set_access_list_for_testing(const std::filesystem::path& path, std::string_view value);
// Fills |folder| (made when missing) with a tree an ordinary account reads only in part:
// "open.txt" (0644), "their.key" (0600) and "inner/" (0700) holding "inner/secret" (0600), the
// last three given to the account 65534; each file holds its own name. Needs root; false when
// a file cannot be made or given.
bool make_partly_readable_tree_for_testing(const std::filesystem::path& folder);

// The accounts of the tests of a share served for an operator: the operator (uid 4242 in group
// 4343, which the password database need not list) and another account (65534).
inline constexpr uid_t kTestOperator = 4242;
inline constexpr gid_t kTestOperatorGroup = 4343;
inline constexpr uid_t kTestOtherAccount = 65534;

// Why files of other accounts that |op| reaches cannot be laid out beneath |folder| here: the
// process is not root, or |op| could not list |folder|; none when they can.
std::optional<std::string> account_layout_unavailable_for_testing(
    const AccountAccess& op, const std::filesystem::path& folder);
// Makes |path|, a folder when |dir| and otherwise a file holding |content|, and gives it to
// |uid| and |gid| with |mode|; false when any step fails.
bool make_given_for_testing(const std::filesystem::path& path, bool dir, std::string_view content,
                            uid_t uid, gid_t gid, unsigned mode);

class EnforcedAccessChecks {
 public:
  EnforcedAccessChecks();
  ~EnforcedAccessChecks();
  EnforcedAccessChecks(const EnforcedAccessChecks&) = delete;
  EnforcedAccessChecks& operator=(const EnforcedAccessChecks&) = delete;

  // False when the capabilities could not be read or changed (then nothing was changed).
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace tarnbeck::platform
