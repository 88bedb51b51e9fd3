// OVERVIEW: what one local account could do with a file, worked out from the file's owner,
// group, mode bits and POSIX access list, without taking on that account's credentials (the
// agent's threads share one set, so no thread may change them to ask the kernel).
//
// The rules are the kernel's: root may read and search everything; the owner gets the owner
// bits; otherwise a named-user entry of the access list, then the owning group and the
// named-group entries (any matching group that grants everything asked; none granting, refused),
// each capped by the list's mask; otherwise the bits for others. A file without an access list
// uses its mode bits alone. An access list that cannot be read as one is taken as refusing.
//
// may_list_folder walks a canonical path from "/" down, so a folder reached through a directory
// the account could not search is refused however open the folder itself is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnbeck::platform {

// An account as the access checks see it: its uid and every group it is in (primary and
// supplementary). An account the password database does not list has its uid and no groups.
struct AccountAccess {
  uid_t uid = 0;
  std::vector<gid_t> groups;
  bool operator==(const AccountAccess&) const = default;
};

// |uid| with its primary group and supplementary groups from the system's databases.
AccountAccess account_access_of(uid_t uid);

// One entry of a POSIX access list: its tag (the kernel's values), permission bits (4 read,
// 2 write, 1 search) and the uid or gid it names (named entries only).
struct AclEntry {
  enum Tag : std::uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
  };
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
  bool operator==(const AclEntry&) const = default;
};

// The entries of the extended attribute "system.posix_acl_access" as the kernel stores it
// (version 2, then 8 bytes an entry, little-endian); none when |value| is not that form.
std::optional<std::vector<AclEntry>> parse_posix_acl(std::span<const std::uint8_t> value);

// The facts of one file that decide access.
struct AccessFacts {
  uid_t owner = 0;
  gid_t group = 0;
  std::uint32_t mode = 0;       // permission bits (07777 at most)
  std::vector<AclEntry> acl;    // empty: the file has no access list
  bool acl_unreadable = false;  // an access list is there but is no valid one
  bool is_directory = false;
};

enum AccessWant : unsigned { kRead = 4, kWrite = 2, kSearch = 1 };

// Whether |account| may do everything in |want| (a sum of AccessWant) to the file of |facts|.
bool account_may(const AccountAccess& account, const AccessFacts& facts, unsigned want);

// The facts of |path| itself (a final link is not followed: a link is reported as not found);
// none when it cannot be examined.
std::optional<AccessFacts> access_facts_of(const std::filesystem::path& path);

// The facts of the file open as |fd|; of the entry |name| (one name, no separator) of the
// directory open as |dir_fd|, a link reported as not found. None when it cannot be examined.
std::optional<AccessFacts> access_facts_of_fd(int fd);
std::optional<AccessFacts> access_facts_at(int dir_fd, std::string_view name);

// What reading the file of |facts| asks: read, and for a directory search as well.
unsigned reading(const AccessFacts& facts);

// Whether |account| could read the canonical absolute |canonical|: every directory from "/" down
// to its parent searchable, the entry itself readable (a directory searchable too). A link
// anywhere on the way refuses.
bool may_read_entry(const AccountAccess& account, const std::filesystem::path& canonical);

// Whether |account| could walk |relative| ("/"-separated, "." and ".." components allowed) from
// the canonical absolute directory |start| as the kernel would: every directory the walk passes
// through (each leading part of |relative| short of its last component, links in it resolved, and
// every directory from "/" down to where it leads) one it may search. A leading part that does not
// resolve ends the walk with true: what is missing is the caller's own answer.
bool may_walk_through(const AccountAccess& account, const std::filesystem::path& start,
                      std::string_view relative);

// Whether |account| could list the canonical absolute folder |canonical|: every directory from
// "/" down to its parent searchable, the folder itself a directory it may read and search. A
// link anywhere on the way (the path is not canonical, or changed since) refuses.
bool may_list_folder(const AccountAccess& account, const std::filesystem::path& canonical);

}  // namespace tarnbeck::platform
