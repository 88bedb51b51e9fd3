// OVERVIEW: facts of the machine and the running process that configuration and tuning need:
// processor count, physical memory, host name, the running executable, the user's home
// folder, the accounts of the password database, effective uid, file ownership, and the kernel's
// secure random source.
//
// Every function is thread-safe and keeps no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

// Logical processors online; none when the system reports none.
std::optional<std::uint64_t> logical_cpu_count();

// Total physical memory in bytes (MemTotal of /proc/meminfo, else sysconf); none on failure.
std::optional<std::uint64_t> total_memory_bytes();

// The machine's host name as the kernel reports it (uname nodename).
// Errors: kIo with the system error.
Result<std::string> physical_hostname();

// The long operating-system name (PRETTY_NAME of /etc/os-release, else /usr/lib/os-release);
// none when neither file names one.
std::optional<std::string> os_version_name();

// Absolute path of the running executable (/proc/self/exe, without the " (deleted)" mark of a
// replaced or deleted file); none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// The effective user's home folder from the password database; none when it has none.
std::optional<std::filesystem::path> home_directory_of_current_user();

uid_t effective_uid();

struct LocalAccount {
  uid_t uid = 0;
  std::filesystem::path home;  // as the database gives it; may be empty
  bool operator==(const LocalAccount&) const = default;
};
// Every account of the password database (the system's name services), or of the file |file|
// in the password file's format when one is given. Empty when neither can be read.
std::vector<LocalAccount> local_accounts(const std::optional<std::filesystem::path>& file);

// The entry of the account |uid| in the password database: what the rest of the system asks of it.
struct PasswdEntry {
  std::string name;
  gid_t primary_group = 0;
  std::filesystem::path home;  // as the database gives it; may be empty
};
// None when the account has no entry.
std::optional<PasswdEntry> passwd_entry_of(uid_t uid);

// The primary group of the account |uid| in the password database; none when it has no entry.
std::optional<gid_t> primary_group_of(uid_t uid);

// Gives |path| to |uid|:|gid| without following a final symbolic link.
// Errors: kPermission, kIo, kNotFound.
Result<void> change_owner(const std::filesystem::path& path, uid_t uid, gid_t gid);

// Owner uid of |path| (following links). Errors: kNotFound, kIo.
Result<uid_t> owner_of(const std::filesystem::path& path);

// Fills |out| from the kernel's secure random source (getrandom). Errors: kIo.
Result<void> secure_random_bytes(std::span<std::uint8_t> out);

// A fresh version-4 UUID in its hyphenated lower-case text form (36 characters), from the
// kernel's secure random source (std::random_device should that source ever fail).
std::string random_uuid_v4();

}  // namespace tarnbeck::platform
