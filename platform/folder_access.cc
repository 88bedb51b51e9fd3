/*
 * Answers access questions for an account by computing them from file metadata. account_access_of
 * gathers the groups, access_facts_of and its two siblings read owner, mode and access list into
 * AccessFacts, and account_may decides from those two alone, without a system call. The path
 * functions repeat facts and decision for each directory from the root down and stop at the first
 * refusal. Facts that cannot be had count as a refusal there, but may_walk_through returns true at
 * a leading part that does not resolve to a directory.
 */
#include "platform/folder_access.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/machine_facts.h"

namespace tarnbeck::platform {

namespace fs = std::filesystem;

AccountAccess account_access_of(uid_t uid) {
  AccountAccess out;
  out.uid = uid;
  const std::optional<PasswdEntry> pw = passwd_entry_of(uid);
  // Without a group list, such an account can match only as owner, by a named-user entry or as
  // other.
  if (!pw) return out;
  std::vector<gid_t> groups(64);
  for (;;) {
    // In and out: the room in the buffer going in, the number of groups coming back, so it is set
    // again on each round.
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(pw->name.c_str(), pw->primary_group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // |count| now holds the number needed.
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  // in_group looks at the list alone, so the primary group has to be in it.
  if (std::find(groups.begin(), groups.end(), pw->primary_group) == groups.end()) {
    groups.push_back(pw->primary_group);
  }
  out.groups = std::move(groups);
  return out;
}

std::optional<std::vector<AclEntry>> parse_posix_acl(std::span<const std::uint8_t> value) {
  constexpr std::uint32_t kVersion = 2;
  // Puts the number together byte by byte, so neither the host's byte order nor the alignment of
  // the buffer matters. The caller must have checked that the bytes are there.
  auto u16 = [&](size_t at) {
    return static_cast<std::uint16_t>(value[at] | (static_cast<unsigned>(value[at + 1]) << 8));
  };
  auto u32 = [&](size_t at) {
    return static_cast<std::uint32_t>(value[at]) |
           (static_cast<std::uint32_t>(value[at + 1]) << 8) |
           (static_cast<std::uint32_t>(value[at + 2]) << 16) |
           (static_cast<std::uint32_t>(value[at + 3]) << 24);
  };
  // The order of the tests matters: the length is known to be at least 4 before 4 is subtracted
  // from it and before the version is read. A list of five entries is 4 + 5 * 8 = 44 bytes; 4
  // bytes alone are a valid list with no entries.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || u32(0) != kVersion) return std::nullopt;
  std::vector<AclEntry> out;
  for (size_t at = 4; at < value.size(); at += 8) {
    AclEntry e{u16(at), u16(at + 2), u32(at + 4)};
    switch (e.tag) {
      case AclEntry::kUserObj:
      case AclEntry::kUser:
      case AclEntry::kGroupObj:
      case AclEntry::kGroup:
      case AclEntry::kMask:
      case AclEntry::kOther:
        break;
      default:
        return std::nullopt;
    }
    // Only the three bits for read, write and search may be set; 8 or more makes the whole list
    // invalid.
    if ((e.perm & ~7u) != 0) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

namespace {

bool in_group(const AccountAccess& account, gid_t gid) {
  return std::find(account.groups.begin(), account.groups.end(), gid) != account.groups.end();
}

// All the wanted bits must be there: perm 4 does not satisfy want 5.
bool grants(unsigned perm, unsigned want) { return (perm & want) == want; }

// The access list's answer, in the kernel's order: the first matching class decides.
bool acl_grants(const AccountAccess& account, const AccessFacts& facts, unsigned want) {
  const std::vector<AclEntry>& acl = facts.acl;
  // Caps an entry by the mask, which is looked for after the entry because the kernel keeps the
  // entries in tag order. With perm 5 and mask 4, 4 is left, so want 5 is refused. A list without
  // a mask leaves the entry as it is.
  auto masked = [&](size_t from, unsigned perm) {
    for (size_t m = from + 1; m < acl.size(); ++m) {
      if (acl[m].tag == AclEntry::kMask) return grants(perm & acl[m].perm, want);
    }
    return grants(perm, want);
  };
  bool group_matched = false;
  for (size_t i = 0; i < acl.size(); ++i) {
    const AclEntry& e = acl[i];
    switch (e.tag) {
      case AclEntry::kUserObj:
        if (facts.owner == account.uid) return grants(e.perm, want);
        break;
      case AclEntry::kUser:
        // A named entry for the account settles the matter even when it refuses; no group or other
        // entry is looked at after it.
        if (e.id == account.uid) return masked(i, e.perm);
        break;
      case AclEntry::kGroupObj:
      case AclEntry::kGroup: {
        const gid_t gid = e.tag == AclEntry::kGroupObj ? facts.group : static_cast<gid_t>(e.id);
        if (in_group(account, gid)) {
          // Remembered even when this entry grants too little, since a later group may still
          // grant; if none does, the entry for others must not let the account in.
          group_matched = true;
          // One entry must hold all the wanted bits itself: a group with read and another with
          // search do not add up to 5.
          if (grants(e.perm, want)) return masked(i, e.perm);
        }
        break;
      }
      case AclEntry::kMask:
        break;
      case AclEntry::kOther:
        return !group_matched && grants(e.perm, want);
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

bool account_may(const AccountAccess& account, const AccessFacts& facts, unsigned want) {
  want &= 7;
  if (account.uid == 0) return true;
  // The owner's digit is final: with mode 0077 the owner is refused although everyone else may do
  // anything.
  if (facts.owner == account.uid) return grants((facts.mode >> 6) & 7, want);
  // Like the kernel, an access list counts only while the group class grants something.
  if ((!facts.acl.empty() || facts.acl_unreadable) && (facts.mode & 070) != 0) {
    if (facts.acl_unreadable) return false;
    return acl_grants(account, facts, want);
  }
  // Group membership replaces the bits for others and does not add to them: 0707 gives a member 0,
  // and 0750 gives a member 5 and others 0.
  unsigned bits = facts.mode & 7;
  if (in_group(account, facts.group)) bits = (facts.mode >> 3) & 7;
  return grants(bits, want);
}

namespace {

// The facts of |st|, with the access list |get_acl| reads (an lgetxattr-like call for
// "system.posix_acl_access": fills |buf| of |size| bytes, or with no buffer gives the size).
template <typename GetAcl>
std::optional<AccessFacts> facts_with_acl(const struct stat& st, GetAcl get_acl) {
  AccessFacts facts;
  facts.owner = st.st_uid;
  facts.group = st.st_gid;
  facts.mode = st.st_mode & 07777;
  facts.is_directory = S_ISDIR(st.st_mode);
  // Room for the version and 64 entries, 516 bytes, so a longer list is what takes the second call
  // below.
  std::vector<std::uint8_t> value(4 + 8 * 64);
  for (;;) {
    const ssize_t n = get_acl(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      break;
    }
    if (errno == ERANGE) {
      const ssize_t needed = get_acl(nullptr, 0);
      if (needed < 0) return std::nullopt;
      // One entry more than needed, in case the list grows before the next try; if it grows
      // further, the loop asks again.
      value.resize(static_cast<size_t>(needed) + 8);
      continue;
    }
    if (errno == ENODATA || errno == ENOTSUP) return facts;  // no access list
    return std::nullopt;
  }
  std::optional<std::vector<AclEntry>> acl = parse_posix_acl(value);
  if (acl) {
    facts.acl = std::move(*acl);
  } else {
    // Kept apart from an empty list, which would let the mode bits decide; account_may refuses on
    // this flag.
    facts.acl_unreadable = true;
  }
  return facts;
}

constexpr const char* kAclName = "system.posix_acl_access";

}  // namespace

std::optional<AccessFacts> access_facts_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return facts_with_acl(
      st, [&](void* buf, size_t size) { return ::lgetxattr(path.c_str(), kAclName, buf, size); });
}

std::optional<AccessFacts> access_facts_of_fd(int fd) {
  struct stat st {};
  // A descriptor opened with O_PATH and O_NOFOLLOW can stand for a link itself, so the test is
  // needed here too.
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return facts_with_acl(
      st, [&](void* buf, size_t size) { return ::fgetxattr(fd, kAclName, buf, size); });
}

std::optional<AccessFacts> access_facts_at(int dir_fd, std::string_view name) {
  // A separator would lead out of the directory, and a NUL would cut the name short at c_str, so
  // another entry would be examined.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  // The directory by its descriptor's name in /proc, the entry by its own name, the last
  // component not followed: the entry just examined, not a path that could be swapped on the way.
  const std::string at = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + entry;
  return facts_with_acl(
      st, [&](void* buf, size_t size) { return ::lgetxattr(at.c_str(), kAclName, buf, size); });
}

bool may_read_entry(const AccountAccess& account, const fs::path& canonical) {
  if (!canonical.is_absolute()) return false;
  std::vector<fs::path> parts(canonical.begin(), canonical.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  fs::path at;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The path grows by one component a round and each is examined without following a link, so
    // for /srv/a the checks are search on /, search on /srv, then reading on /srv/a.
    at /= parts[i];
    if (parts[i] == "." || parts[i] == "..") return false;
    std::optional<AccessFacts> facts = access_facts_of(at);
    if (!facts) return false;
    const bool last = i + 1 == parts.size();
    if (!last && !facts->is_directory) return false;
    if (!account_may(account, *facts, last ? reading(*facts) : kSearch)) return false;
  }
  return true;
}

unsigned reading(const AccessFacts& facts) {
  return facts.is_directory ? (kRead | kSearch) : kRead;
}

namespace {

// Every directory from "/" down to the canonical absolute |canonical| one |account| may search.
bool may_search_down_to(const AccountAccess& account, const fs::path& canonical) {
  fs::path at;
  for (const fs::path& part : canonical) {
    if (part.empty()) continue;  // a trailing separator
    at /= part;
    std::optional<AccessFacts> facts = access_facts_of(at);
    // A link gives no facts and so ends the search with a refusal, which is why callers pass
    // resolved paths.
    if (!facts || !facts->is_directory || !account_may(account, *facts, kSearch)) return false;
  }
  return true;
}

}  // namespace

bool may_walk_through(const AccountAccess& account, const fs::path& start,
                      std::string_view relative) {
  if (!start.is_absolute() || !may_search_down_to(account, start)) return false;
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Empty and "." components lead nowhere and are dropped, but ".." is kept for realpath: after
    // a link it means the parent of the link's target, which text alone cannot tell.
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  fs::path prefix = start;
  // Stops short of the last component: for a/b/c the directories a and a/b are checked, and c is
  // not.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix /= std::string(parts[i]);
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(prefix.c_str(), nullptr), &::free);
    struct stat st {};
    if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    // Checked from the root again, because a link may have led outside |start|.
    if (!may_search_down_to(account, fs::path(resolved.get()))) return false;
  }
  return true;
}

bool may_list_folder(const AccountAccess& account, const fs::path& canonical) {
  if (!canonical.is_absolute()) return false;
  fs::path at;
  std::vector<fs::path> parts(canonical.begin(), canonical.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    if (parts[i] == "." || parts[i] == "..") return false;
    std::optional<AccessFacts> facts = access_facts_of(at);
    if (!facts || !facts->is_directory) return false;
    const bool last = i + 1 == parts.size();
    // Search is enough to pass through a directory; only the folder itself needs read as well, 4 +
    // 1 = 5.
    if (!account_may(account, *facts, last ? (kRead | kSearch) : kSearch)) return false;
  }
  return true;
}

}  // namespace tarnbeck::platform
