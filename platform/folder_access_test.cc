/*
 * Checks the computed access answers at three levels. Tables of hand-made facts go straight to
 * account_may, byte strings built by acl_bytes go to parse_posix_acl, and real folders with
 * owners, modes and access lists go to may_list_folder. For the real folders a child process takes
 * on the account and asks the kernel, so each expected value is held against both the calculation
 * and the system. That last part needs root and is skipped otherwise.
 */
#include "platform/folder_access.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kMe = 4242;
constexpr gid_t kMyGroup = 4242;
constexpr gid_t kOtherGroup = 4343;

// The second group stands for a supplementary one, so cases can match through either.
AccountAccess me() { return AccountAccess{kMe, {kMyGroup, 27}}; }

using E = AclEntry;

TEST(FolderAccessTest, ModeBitsAndAccessListsDecideAsTheKernelDoes) {
  struct Case {
    const char* name;
    AccessFacts facts;
    unsigned want;
    bool granted;
  };
  const unsigned rx = kRead | kSearch;
  // An access list with a named entry for the account, the group class (mask) set by |mask|.
  auto named_user = [](std::uint16_t perm, std::uint16_t mask) {
    // Entries stand in the kernel's tag order, with the mask after those it caps, since the mask
    // is searched for from the matching entry onwards.
    return std::vector<AclEntry>{{E::kUserObj, 7, 0},
                                 {E::kUser, perm, kMe},
                                 {E::kGroupObj, 0, 0},
                                 {E::kMask, mask, 0},
                                 {E::kOther, 0, 0}};
  };
  // The facts are given as owner, group, mode, access list and, in one case, the unreadable flag;
  // fields left out keep their defaults. Where a list is given, the group digit of the mode mostly
  // plays the mask, as on a real file: in the capped case perm 5 and mask 4 leave 4, which lacks
  // search, so 5 is refused. A group digit of 0 turns the list off, and 0705 then grants through
  // the bits for others.
  const std::vector<Case> cases = {
      {"owner with owner bits", {kMe, 0, 0700, {}}, rx, true},
      {"owner refused by owner bits though others may", {kMe, 0, 0077, {}}, rx, false},
      {"owner bits grant read but not search", {kMe, 0, 0400, {}}, rx, false},
      {"group member with group bits", {1, kMyGroup, 0750, {}}, rx, true},
      {"supplementary group counts", {1, 27, 0750, {}}, rx, true},
      {"group member refused by group bits though others may", {1, kMyGroup, 0707, {}}, rx, false},
      {"other with other bits", {1, kOtherGroup, 0705, {}}, rx, true},
      {"other without", {1, kOtherGroup, 0770, {}}, rx, false},
      {"search only", {1, kOtherGroup, 0711, {}}, kSearch, true},
      {"read refused on a search-only folder", {1, kOtherGroup, 0711, {}}, rx, false},
      {"named user entry within the mask", {1, kOtherGroup, 0750, named_user(5, 5)}, rx, true},
      {"named user entry capped by the mask", {1, kOtherGroup, 0740, named_user(5, 4)}, rx, false},
      {"named user entry refusing though others may",
       {1,
        kOtherGroup,
        0755,
        {{E::kUserObj, 7, 0},
         {E::kUser, 0, kMe},
         {E::kGroupObj, 5, 0},
         {E::kMask, 5, 0},
         {E::kOther, 5, 0}}},
       rx,
       false},
      {"named group entry",
       {1,
        kOtherGroup,
        0750,
        {{E::kUserObj, 7, 0},
         {E::kGroupObj, 0, 0},
         {E::kGroup, 5, 27},
         {E::kMask, 5, 0},
         {E::kOther, 0, 0}}},
       rx,
       true},
      {"a matching group that grants nothing refuses though others may",
       {1,
        kMyGroup,
        0755,
        {{E::kUserObj, 7, 0}, {E::kGroupObj, 0, 0}, {E::kMask, 5, 0}, {E::kOther, 5, 0}}},
       rx,
       false},
      {"an access list whose group class grants nothing is not consulted",
       {1, kOtherGroup, 0705, named_user(5, 0)},
       rx,
       true},
      {"an unreadable access list refuses", {1, kOtherGroup, 0755, {}, true}, rx, false},
      {"another account's named entry",
       {1,
        kOtherGroup,
        0750,
        {{E::kUserObj, 7, 0},
         {E::kUser, 5, kMe + 1},
         {E::kGroupObj, 0, 0},
         {E::kMask, 5, 0},
         {E::kOther, 0, 0}}},
       rx,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(account_may(me(), c.facts, c.want), c.granted) << c.name;
  }
  // Root reads and searches everything; an account with no groups only gets owner or other.
  EXPECT_TRUE(account_may(AccountAccess{0, {}}, AccessFacts{1, 1, 0000, {}}, rx));
  // The file's group would grant 5, but the account carries no groups, so the digit for others, 0,
  // decides.
  EXPECT_FALSE(account_may(AccountAccess{kMe, {}}, AccessFacts{1, kMyGroup, 0750, {}}, rx));
}

// The reverse of parse_posix_acl: the version, then tag, permissions and id of each entry. Another
// |version| gives a header the parser must refuse, and entries are written unchecked so that
// invalid ones can be built.
std::vector<std::uint8_t> acl_bytes(const std::vector<AclEntry>& entries,
                                    std::uint32_t version = 2) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t v, int n) {
    // Lowest byte first: 4242 is 0x1092 and becomes 92 10 00 00.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

TEST(FolderAccessTest, AccessListAttributeIsReadStrictly) {
  // Entries that name nobody carry an id of all ones here; the parser hands ids through unchanged,
  // so the comparison below covers them too.
  const std::vector<AclEntry> entries = {{E::kUserObj, 7, 0xffffffff},
                                         {E::kUser, 5, kMe},
                                         {E::kGroupObj, 5, 0xffffffff},
                                         {E::kMask, 5, 0xffffffff},
                                         {E::kOther, 0, 0xffffffff}};
  std::vector<std::uint8_t> good = acl_bytes(entries);
  EXPECT_EQ(parse_posix_acl(good), entries);
  // A header alone is a list with no entries, which is not the same as no result.
  EXPECT_EQ(parse_posix_acl(acl_bytes({})), std::vector<AclEntry>{});
  EXPECT_FALSE(parse_posix_acl(acl_bytes(entries, 1)));
  // A tag outside the known six is refused, and so, on the next line, is a permission value above
  // 7.
  EXPECT_FALSE(parse_posix_acl(acl_bytes({{0x40, 7, 0}})));
  EXPECT_FALSE(parse_posix_acl(acl_bytes({{E::kUser, 8, kMe}})));
  // The full list is 44 bytes. Cuts at 4, 12, 20, 28 and 36 leave a shorter but valid list and are
  // skipped; at the other lengths an entry or the version is incomplete.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    if ((cut - 4) % 8 == 0 && cut >= 4) continue;  // whole entries
    EXPECT_FALSE(parse_posix_acl(std::span(good).first(cut))) << cut;
  }
}

// Whether the kernel lets |account| list |path|: a child takes on the account and asks.
bool kernel_lets_list(const AccountAccess& account, const fs::path& path) {
  // The credentials are changed in a child because the test process must stay root for the cases
  // that follow. The child leaves through _exit, so it runs none of the exit handlers it shares
  // with the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the uid last: once uid 0 is given up, the process may no longer change
    // its groups.
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) ::_exit(2);
    const gid_t gid = account.groups.empty() ? 65534 : account.groups.front();
    // Real, effective and saved ids are all set; access(2) judges by the real ones.
    if (::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork or a child ended by a signal counts as not allowed.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  // The child exits with 0 for allowed, 1 for refused and 2 when it could not change its
  // credentials, which must not pass for a refusal.
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not take on the account";
  return WEXITSTATUS(status) == 0;
}

TEST(FolderAccessTest, ListingWalksEveryFolderFromTheRootAndAgreesWithTheKernel) {
  if (effective_uid() != 0) GTEST_SKIP() << "needs root to hand folders to other accounts";
  testkit::TempDir dir;
  // The account has to pass through this directory to reach any of the folders, so it must be
  // searchable by others.
  ASSERT_TRUE(set_mode(dir.path(), 0755));
  // may_list_folder refuses a link on the way, so a temporary directory reached through one has to
  // be resolved first.
  const fs::path base = fs::canonical(dir.path());
  const AccountAccess account{kMe, {kMyGroup}};
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t parent_mode;
    mode_t mode;
    std::vector<AclEntry> acl;
    bool listed;
  };
  // Two rows differ only in the parent's mode: 0700 stops the account before an open folder, while
  // 0711 lets it pass, since going through needs search alone.
  const std::vector<Case> cases = {
      {"open folder of another account", 65534, 65534, 0755, 0755, {}, true},
      {"private folder of another account", 65534, 65534, 0755, 0700, {}, false},
      {"private folder of the account", kMe, kMyGroup, 0755, 0700, {}, true},
      {"group folder", 65534, kMyGroup, 0755, 0750, {}, true},
      {"search-only folder", 65534, 65534, 0755, 0711, {}, false},
      {"open folder below a closed one", 65534, 65534, 0700, 0755, {}, false},
      {"open folder below a search-only one", 65534, 65534, 0711, 0755, {}, true},
      {"private folder opened by an access list entry",
       65534,
       65534,
       0755,
       0750,
       {{E::kUserObj, 7, 0},
        {E::kUser, 5, kMe},
        {E::kGroupObj, 0, 0},
        {E::kMask, 5, 0},
        {E::kOther, 0, 0}},
       true},
      {"access list entry capped by its mask",
       65534,
       65534,
       0755,
       0710,
       {{E::kUserObj, 7, 0},
        {E::kUser, 5, kMe},
        {E::kGroupObj, 0, 0},
        {E::kMask, 1, 0},
        {E::kOther, 0, 0}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A parent of its own for each case keeps one case's modes from affecting the next.
    const fs::path parent = base / ("p" + std::to_string(n++));
    const fs::path folder = parent / "folder";
    fs::create_directories(folder);
    ASSERT_TRUE(change_owner(parent, 65534, 65534));
    ASSERT_TRUE(set_mode(parent, c.parent_mode));
    ASSERT_TRUE(change_owner(folder, c.owner, c.group));
    ASSERT_TRUE(set_mode(folder, c.mode));
    if (!c.acl.empty()) {
      // Set after the mode because writing an access list also sets the mode bits from its owner,
      // mask and other entries. The lists agree with the modes in the table: 7, mask 1 and 0 give
      // 0710.
      std::vector<std::uint8_t> value = acl_bytes(c.acl);
      if (::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) !=
          0) {
        ADD_FAILURE() << c.name << ": this file system keeps no access lists";
        continue;
      }
    }
    // Both answers are compared with the table, so a wrong expectation shows up as well as a wrong
    // calculation.
    EXPECT_EQ(may_list_folder(account, folder), c.listed) << c.name;
    EXPECT_EQ(kernel_lets_list(account, folder), c.listed) << c.name << " (the kernel)";
  }

  // A link on the way is refused, whatever it leads to; so are a file and a missing folder.
  const fs::path open = base / "open";
  fs::create_directories(open / "inner");
  fs::create_directory_symlink(open, base / "link");
  EXPECT_TRUE(may_list_folder(account, open / "inner"));
  EXPECT_FALSE(may_list_folder(account, base / "link" / "inner"));
  EXPECT_FALSE(may_list_folder(account, base / "link"));
  // Readable by everyone, so the refusal below comes from its not being a directory.
  ASSERT_TRUE(write_file_atomically(open / "file", "x", 0644));
  EXPECT_FALSE(may_list_folder(account, open / "file"));
  EXPECT_FALSE(may_list_folder(account, open / "missing"));
  EXPECT_FALSE(may_list_folder(account, fs::path("relative")));
  // Uid 0 is enough, even with an empty group list.
  EXPECT_TRUE(may_list_folder(AccountAccess{0, {}}, open));
}

TEST(FolderAccessTest, AccountOfTheDatabaseCarriesItsGroups) {
  const AccountAccess root = account_access_of(0);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  // An account the database does not list has its uid and no groups.
  const AccountAccess unlisted = account_access_of(3999999);
  // Compares uid and groups together, so a group made up for an unlisted account would fail here.
  EXPECT_EQ(unlisted, (AccountAccess{3999999, {}}));
}

}  // namespace
}  // namespace tarnbeck::platform
