/*
 * Lays out accounts, files and capabilities for permission tests through direct Linux calls, with
 * failure reported to the caller instead of thrown or asserted. The file helpers build on
 * give_file_for_testing(), which hands over a finished file. EnforcedAccessChecks saves the
 * thread's effective capabilities, drops some, and puts them back when it ends.
 */
#include "platform/access_checks_for_testing.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

namespace tarnbeck::platform {

bool running_as_root_for_testing() { return ::geteuid() == 0; }

// The group must change first: once the user id is no longer root's, the process may not switch to
// another group.
bool become_account_for_testing(uid_t uid, gid_t gid) {
  return ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool allow_new_threads_for_testing(bool allowed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  // Just the soft limit moves. The hard limit stays where it was, so raising the soft limit back
  // to it later needs no privilege.
  limit.rlim_cur = allowed ? limit.rlim_max : 0;
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// The mode is set after the owner, because changing the owner can clear the set-user-ID and
// set-group-ID bits.
bool give_file_for_testing(const std::filesystem::path& path, uid_t uid, gid_t gid, unsigned mode) {
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool set_access_list_for_testing(const std::filesystem::path& path, std::string_view value) {
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}
std::optional<std::string> account_layout_unavailable_for_testing(
    const AccountAccess& op, const std::filesystem::path& folder) {
  if (!running_as_root_for_testing()) return "needs root to give files to another account";
  std::error_code ec;
  // Resolves symbolic links, so the check is made on the real folder. A folder that cannot be
  // resolved gets the same answer as one that cannot be listed.
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec || !may_list_folder(op, canonical)) {
    return "the temporary folder " + folder.string() + " lies where another account cannot go";
  }
  return std::nullopt;
}

bool make_given_for_testing(const std::filesystem::path& path, bool dir, std::string_view content,
                            uid_t uid, gid_t gid, unsigned mode) {
  std::error_code ec;
  if (dir) {
    // An existing folder makes create_directory() return false and so counts as a failure, while
    // an existing file in the other branch is truncated and refilled.
    if (!std::filesystem::create_directory(path, ec)) return false;
  } else {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Flushing brings a failed write to light here; left to the stream's destructor it would go
    // unnoticed.
    if (!out.flush()) return false;
  }
  return give_file_for_testing(path, uid, gid, mode);
}

bool make_partly_readable_tree_for_testing(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder / "inner", ec);
  if (ec) return false;
  for (const char* name : {"open.txt", "their.key", "inner/secret"}) {
    std::ofstream out(folder / name, std::ios::binary);
    out << name;
    if (!out.flush()) return false;
  }
  // "inner" is given away last, so reaching "inner/secret" does not depend on the right to pass
  // through another account's 0700 folder.
  return give_file_for_testing(folder / "open.txt", 0, 0, 0644) &&
         give_file_for_testing(folder / "their.key", 65534, 65534, 0600) &&
         give_file_for_testing(folder / "inner" / "secret", 65534, 65534, 0600) &&
         give_file_for_testing(folder / "inner", 65534, 65534, 0700);
}

namespace {

// Capabilities are bit numbers; these are 1, 2 and 3, so the mask is 2 + 4 + 8 = 14. All lie below
// 32 and therefore in the first of the two data words.
constexpr unsigned kDropped =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// Version 3 of the interface splits each set over two 32-bit words, hence the array of exactly
// two. The 0 in the header means the calling thread.
bool get_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

EnforcedAccessChecks::EnforcedAccessChecks() {
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  // Only the effective set is reduced. Keeping the permitted set is what allows the destructor to
  // raise the bits again.
  data[0].effective &= ~kDropped;
  active_ = set_caps(data);
}

EnforcedAccessChecks::~EnforcedAccessChecks() {
  if (!active_) return;
  // Reads the current sets again, so the permitted and inheritable words go back as they are now
  // and just the effective ones are restored. Must run on the thread that ran the constructor.
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  (void)set_caps(data);
}

}  // namespace tarnbeck::platform
