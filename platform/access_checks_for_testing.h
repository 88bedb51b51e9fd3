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
#include <string_view>

namespace tarnbeck::platform {

// Whether the process runs as root (and so may give files to other accounts).
bool running_as_root_for_testing();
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
