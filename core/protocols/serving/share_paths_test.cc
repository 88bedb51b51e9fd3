#include "core/protocols/serving/share_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/protocols/serving/browse_handler.h"
#include "core/protocols/serving/download_handler.h"
#include "core/protocols/serving/file_ops_handler.h"
#include "core/protocols/serving/serving_test_support.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::ShareFixture;

TEST(SharePathsTest, ComponentsParentsAndNames) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/a/b", {"/", "a", "b"}, "/a", "b"},
      {"/a//b/./c/", {"/", "a", "b", "c"}, "/a/b", "c"},
      {"/a/..", {"/", "a", ".."}, "/a", std::nullopt},
      {"/", {"/"}, std::nullopt, std::nullopt},
      {"a", {"a"}, "", "a"},
      {"", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.parts);
    auto parent = parent_path_of(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent);
    EXPECT_EQ(final_name_of(c.path), c.name);
  }
}

TEST(SharePathsTest, BoundaryComparesWholeComponents) {
  EXPECT_TRUE(is_within_share("/srv/share", "/srv/share"));
  EXPECT_TRUE(is_within_share("/srv/share/a/b", "/srv/share"));
  EXPECT_FALSE(is_within_share("/srv/shared", "/srv/share"));
  EXPECT_FALSE(is_within_share("/srv/shared/x", "/srv/share"));
  EXPECT_FALSE(is_within_share("/srv", "/srv/share"));
}

TEST(SharePathsTest, ClimbingAboveTheStartIsReadWithoutTheDisk) {
  struct Case {
    const char* path;
    bool climbs;
  };
  const Case cases[] = {
      {"", false},           {"a", false},
      {"a/..", false},       {"a/./../b", false},
      {"a//b/../..", false}, {"..", true},
      {"../a", true},        {"a/../..", true},
      {"./..", true},        {"a/b/../../../c", true},
      {"...", false},        {"..a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(climbs_above_start(c.path), c.climbs) << c.path;
}

class ResolveTest : public ShareFixture {};

TEST_F(ResolveTest, RefusalsAndJoining) {
  auto unknown = resolve_request_path(shares_, "S1", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Share not found");

  for (const char* p : {"", "/", "///"}) {
    auto r = resolve_request_path(shares_, "s1", p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(path_components(r->joined), path_components(share_)) << p;
    EXPECT_EQ(r->root, fs::canonical(share_));
  }
  auto nested = resolve_request_path(shares_, "s1", "//a/../b");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->joined, share_ / "a/../b");

  // A share folder that is gone answers so for every path, one climbing out of it included.
  fs::remove_all(share_);
  for (const char* p : {"x", "", "../outside/secret.txt"}) {
    auto gone = resolve_request_path(shares_, "s1", p);
    ASSERT_FALSE(gone) << p;
    EXPECT_EQ(gone.error().message, "Invalid share path: No such file or directory") << p;
  }
}

TEST_F(ResolveTest, CanonicalWithinFollowsLinksThenBounds) {
  auto root = fs::canonical(share_);
  fs::create_directory_symlink(outside_, share_ / "escape");
  fs::create_directory_symlink(tmp_ / "shared", share_ / "sib");
  fs::create_directories(share_ / "real");
  fs::create_directory_symlink(share_ / "real", share_ / "inner");
  EXPECT_EQ(canonical_within(share_ / "escape", root, "Path not found").error().message,
            "Path traversal not allowed");
  EXPECT_EQ(canonical_within(share_ / "sib", root, "Path not found").error().message,
            "Path traversal not allowed");
  EXPECT_EQ(canonical_within(share_ / ".." / "outside" / "secret.txt", root, "Path not found")
                .error()
                .message,
            "Path traversal not allowed");
  EXPECT_EQ(canonical_within(share_ / ".." / "nope", root, "Path not found").error().message,
            "Path not found");
  auto inner = canonical_within(share_ / "inner", root, "Path not found");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, root / "real");
}

TEST_F(ResolveTest, ConfinedEntryRefusesALinkSwappedInAfterTheCheck) {
  auto root = fs::canonical(share_);
  fs::create_directories(share_ / "dir");
  testsupport::write_file(share_ / "dir" / "f.txt", "x");
  auto checked = canonical_within(share_ / "dir" / "f.txt", root, "Path not found");
  ASSERT_TRUE(checked);
  // Between the check and the use, "dir" becomes a link to the outside.
  fs::rename(share_ / "dir", share_ / "dir.old");
  fs::create_directory_symlink(outside_, share_ / "dir");
  testsupport::write_file(outside_ / "f.txt", "outside");
  auto entry = open_confined_entry(root, *checked);
  EXPECT_FALSE(entry);
}

// The kernel's form of "system.posix_acl_access": version 2, then tag, permissions and id.
std::string acl_value(const std::vector<platform::AclEntry>& entries) {
  std::string out;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  for (const platform::AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

TEST_F(ResolveTest, AShareServedForAnAccountReachesOnlyWhatItCouldRead) {
  // The operator and another account beside it.
  constexpr uid_t kOperator = platform::kTestOperator;
  constexpr gid_t kOperatorGroup = platform::kTestOperatorGroup;
  constexpr uid_t kOther = platform::kTestOtherAccount;
  const platform::AccountAccess op{kOperator, {kOperatorGroup}};
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(share_, fs::perms(0777));
  if (auto unavailable = platform::account_layout_unavailable_for_testing(op, share_)) {
    GTEST_SKIP() << *unavailable;
  }
  const fs::path root = fs::canonical(share_);
  auto make = [&](const std::string& rel, bool dir, uid_t uid, gid_t gid, unsigned mode) {
    ASSERT_TRUE(
        platform::make_given_for_testing(share_ / rel, dir, "content of " + rel, uid, gid, mode))
        << rel;
  };
  using E = platform::AclEntry;
  auto give_acl = [&](const std::string& rel, unsigned perm) {
    const std::string v = acl_value({{E::kUserObj, 7, 0},
                                     {E::kUser, static_cast<std::uint16_t>(perm), kOperator},
                                     {E::kGroupObj, 0, 0},
                                     {E::kMask, static_cast<std::uint16_t>(perm), 0},
                                     {E::kOther, 0, 0}});
    return platform::set_access_list_for_testing(share_ / rel, v);
  };
  make("open.txt", false, kOther, kOther, 0644);
  make("theirs", true, kOther, kOther, 0700);
  make("theirs/secret.txt", false, kOther, kOther, 0644);
  make("their.key", false, kOther, kOther, 0600);
  make("group.txt", false, kOther, kOperatorGroup, 0640);
  make("shut", true, kOther, kOperatorGroup, 0700);  // the group class grants nothing
  make("acl.txt", false, kOther, kOther, 0600);
  make("acldir", true, kOther, kOther, 0700);
  make("acldir/inner.txt", false, kOther, kOther, 0644);
  if (!give_acl("acl.txt", 4) || !give_acl("acldir", 5)) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }

  ShareMap shares;
  p2p::LocalShare session{"made", "Made", root.string(), true, op};
  shares.emplace("made", session);
  shares.emplace("admin", p2p::LocalShare{"admin", "Admin", root.string()});
  // What the operator could not read answers as what is not there.
  const std::string refused = "File not found";

  struct Case {
    const char* path;
    bool readable;
  };
  const Case cases[] = {
      {"open.txt", true},
      {"theirs/secret.txt", false},
      {"their.key", false},
      {"group.txt", true},
      {"acl.txt", true},
      {"acldir/inner.txt", true},
      // The walk passes through the folder it could not search, as the kernel would.
      {"theirs/../open.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DownloadResponse got =
        handle_download_request(DownloadRequest{"made", c.path, {}, {}, {}}, shares);
    EXPECT_EQ(got.success, c.readable) << got.error.value_or("");
    if (!c.readable) {
      EXPECT_EQ(got.error, refused);
    }
    FileOpsResponse sum = handle_file_ops_request(FileOpsChecksum{"made", c.path}, shares);
    EXPECT_EQ(sum.success, c.readable) << sum.error.value_or("");
    // The administrator's share keeps the agent's rights.
    EXPECT_TRUE(
        handle_download_request(DownloadRequest{"admin", c.path, {}, {}, {}}, shares).success);
  }

  // The listing leaves out what the operator could not read; the folders of another account
  // are neither listed nor entered, searched or copied.
  auto names = [](const BrowseResponse& r) {
    std::vector<std::string> out;
    for (const FileItem& f : r.files.value_or(std::vector<FileItem>{})) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  BrowseResponse listed = handle_browse_request(BrowseList{"made", "", 0, 100, {}}, shares, {});
  ASSERT_TRUE(listed.success) << listed.error.value_or("");
  EXPECT_EQ(names(listed),
            (std::vector<std::string>{"acl.txt", "acldir", "group.txt", "open.txt"}));
  BrowseResponse all = handle_browse_request(BrowseList{"admin", "", 0, 100, {}}, shares, {});
  EXPECT_EQ(names(all).size(), 7u);
  for (const char* dir : {"theirs", "shut"}) {
    BrowseResponse inside = handle_browse_request(BrowseList{"made", dir, 0, 100, {}}, shares, {});
    EXPECT_FALSE(inside.success) << dir;
    EXPECT_EQ(inside.error, "Path not found") << dir;
  }
  BrowseResponse found =
      handle_browse_request(BrowseSearch{"made", "", "secret", 100, {}}, shares, {});
  EXPECT_TRUE(found.success);
  EXPECT_EQ(names(found), std::vector<std::string>{});
  EXPECT_EQ(names(handle_browse_request(BrowseSearch{"made", "", "inner", 100, {}}, shares, {})),
            std::vector<std::string>{"acldir/inner.txt"});

  FileOpsResponse copied =
      handle_file_ops_request(FileOpsCopy{"made", std::nullopt, "theirs", "mine"}, shares);
  EXPECT_EQ(copied.error, "Source not found");
  EXPECT_FALSE(fs::exists(share_ / "mine"));
  // A readable folder holding another account's folder is copied without it.
  make("box", true, 0, 0, 0755);
  fs::rename(share_ / "theirs", share_ / "box" / "theirs");
  make("box/note.txt", false, 0, 0, 0644);
  FileOpsResponse boxed =
      handle_file_ops_request(FileOpsCopy{"made", std::nullopt, "box", "box2"}, shares);
  ASSERT_TRUE(boxed.success) << boxed.error.value_or("");
  EXPECT_TRUE(fs::exists(share_ / "box2" / "note.txt"));
  EXPECT_FALSE(fs::exists(share_ / "box2" / "theirs"));
  EXPECT_EQ(
      handle_download_request(DownloadRequest{"made", "box/theirs/secret.txt", {}, {}, {}}, shares)
          .error,
      refused);
}

TEST_F(ResolveTest, AShareStoredAsItsFolderIsNotServedOnceItLeadsElsewhere) {
  // A share made as its folder's canonical path, and one configured through a link on purpose.
  const fs::path root = fs::canonical(share_);
  fs::create_directory_symlink(other_, tmp_ / "via");
  ShareMap shares;
  shares.emplace("made", p2p::LocalShare{"made", "Made", root.string(), true});
  shares.emplace("old", p2p::LocalShare{"old", "Old", root.string(), false});
  shares.emplace("via", p2p::LocalShare{"via", "Via", (tmp_ / "via").string(), false});
  ASSERT_TRUE(resolve_request_path(shares, "made", "secret.txt"));
  EXPECT_TRUE(p2p::still_its_folder(shares.at("made")));
  ASSERT_TRUE(resolve_request_path(shares, "via", ""));

  // The folder is swapped for a link to the outside.
  fs::rename(share_, tmp_ / "share.old");
  fs::create_directory_symlink(outside_, share_);
  const std::string moved = "Share folder " + root.string() + " now resolves to " +
                            fs::canonical(outside_).string() + ": it became a link or was moved";
  auto refused = resolve_request_path(shares, "made", "secret.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, moved);
  EXPECT_EQ(p2p::still_its_folder(shares.at("made")).error().message, moved);
  // A share not stored that way keeps being resolved afresh, as before.
  auto old = resolve_request_path(shares, "old", "secret.txt");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->root, fs::canonical(outside_));
  // A folder that is gone is left to the callers' own checks.
  fs::remove(share_);
  EXPECT_TRUE(p2p::still_its_folder(shares.at("made")));
}

// Another account's files beneath a share made for the operator: the layout the write and
// existence tests share. The operator is uid 4242 in group 4343; the other account is 65534.
class AccountShareTest : public ShareFixture {
 protected:
  static constexpr uid_t kOperator = platform::kTestOperator;
  static constexpr gid_t kOperatorGroup = platform::kTestOperatorGroup;
  static constexpr uid_t kOther = platform::kTestOtherAccount;

  // False (with the reason in |skip_|) when this machine cannot hold the layout.
  bool set_up() {
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::permissions(share_, fs::perms(0777));
    if (auto unavailable = platform::account_layout_unavailable_for_testing(op_, share_)) {
      skip_ = std::move(*unavailable);
      return false;
    }
    root_ = fs::canonical(share_);
    shares_.emplace("made", p2p::LocalShare{"made", "Made", root_.string(), true, op_});
    shares_.emplace("admin", p2p::LocalShare{"admin", "Admin", root_.string()});
    return true;
  }

  void make(const std::string& rel, bool dir, uid_t uid, gid_t gid, unsigned mode) {
    ASSERT_TRUE(
        platform::make_given_for_testing(share_ / rel, dir, "content of " + rel, uid, gid, mode))
        << rel;
  }

  // A named-user entry for the operator with |perm| (its mask the same).
  bool give_operator_acl(const std::string& rel, unsigned perm) {
    using E = platform::AclEntry;
    const std::string v = acl_value({{E::kUserObj, 7, 0},
                                     {E::kUser, static_cast<std::uint16_t>(perm), kOperator},
                                     {E::kGroupObj, 5, 0},
                                     {E::kMask, static_cast<std::uint16_t>(perm), 0},
                                     {E::kOther, 5, 0}});
    return platform::set_access_list_for_testing(share_ / rel, v);
  }

  static uid_t owner_of(const fs::path& p) {
    std::optional<platform::AccessFacts> facts = platform::access_facts_of(p);
    return facts ? facts->owner : static_cast<uid_t>(-1);
  }

  const platform::AccountAccess op_{kOperator, {kOperatorGroup}};
  fs::path root_;
  std::string skip_;
};

// Changing what lies beneath the share asks the operator's write rights: another account's
// folders and its entries of a sticky folder are left alone, while a folder the operator may
// write through its group or a named-user entry of an access list is changed as the kernel
// would let the operator change it; what is made there belongs to the operator.
TEST_F(AccountShareTest, ChangesBeneathAShareMadeForTheOperatorAskItsWriteRights) {
  if (!set_up()) GTEST_SKIP() << skip_;
  // Each folder holds a file and a folder of the other account.
  for (const char* dir : {"locked", "grp", "acl"}) {
    make(dir, true, kOther, dir == std::string("grp") ? kOperatorGroup : kOther,
         dir == std::string("grp") ? 0775 : 0755);
    make(std::string(dir) + "/file.txt", false, kOther, kOther, 0644);
    make(std::string(dir) + "/sub", true, kOther, kOther, 0755);
  }
  if (!give_operator_acl("acl", 7)) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  make("sticky", true, 0, 0, 01777);
  make("sticky/theirs.txt", false, kOther, kOther, 0644);
  make("sticky/mine.txt", false, kOperator, kOperator, 0644);
  make("mine.txt", false, kOperator, kOperator, 0644);

  const std::string refused = "Not writable by the operator's account";
  struct Case {
    const char* what;
    FileOpsRequest request;
    const char* error;              // null: done
    std::vector<const char*> gone;  // entries the operation takes away
    std::vector<const char*> made;  // entries it makes, the operator's
  };
  const Case cases[] = {
      // Another account's folder: nothing in it is removed, renamed, replaced or added.
      {"delete", FileOpsDelete{"made", "locked/file.txt"}, "Delete failed: ", {}, {}},
      {"delete folder", FileOpsDelete{"made", "locked/sub"}, "Delete failed: ", {}, {}},
      {"rename", FileOpsRename{"made", "locked/file.txt", "x.txt"}, "Rename failed: ", {}, {}},
      {"mkdir", FileOpsMkdir{"made", "locked/new"}, "Failed to create directory: ", {}, {}},
      {"move out",
       FileOpsMove{"made", {}, "locked/file.txt", "taken.txt"},
       "Move failed: ",
       {},
       {}},
      {"move in", FileOpsMove{"made", {}, "mine.txt", "locked/mine.txt"}, "Move failed: ", {}, {}},
      {"copy in", FileOpsCopy{"made", {}, "mine.txt", "locked/copy.txt"}, "Copy failed: ", {}, {}},
      // From the administrator's share into the operator's: the destination end is judged.
      {"move in from admin",
       FileOpsMove{"admin", "made", "mine.txt", "locked/mine.txt"},
       "Move failed: ",
       {},
       {}},
      // A folder the operator may not write, taken to another parent, would have its ".."
      // rewritten.
      {"move folder", FileOpsMove{"made", {}, "grp/sub", "sub2"}, "Move failed: ", {}, {}},
      // A sticky folder: the operator's own entries only.
      {"sticky delete", FileOpsDelete{"made", "sticky/theirs.txt"}, "Delete failed: ", {}, {}},
      {"sticky rename",
       FileOpsRename{"made", "sticky/theirs.txt", "x.txt"},
       "Rename failed: ",
       {},
       {}},
      {"sticky own",
       FileOpsRename{"made", "sticky/mine.txt", "mine2.txt"},
       nullptr,
       {"sticky/mine.txt"},
       {}},
      {"sticky mkdir", FileOpsMkdir{"made", "sticky/newdir"}, nullptr, {}, {"sticky/newdir"}},
      // Writable through the operator's group or a named-user entry.
      {"group delete", FileOpsDelete{"made", "grp/file.txt"}, nullptr, {"grp/file.txt"}, {}},
      {"group mkdir", FileOpsMkdir{"made", "grp/new"}, nullptr, {}, {"grp/new"}},
      {"group copy",
       FileOpsCopy{"made", {}, "mine.txt", "grp/copy.txt"},
       nullptr,
       {},
       {"grp/copy.txt"}},
      {"acl rename",
       FileOpsRename{"made", "acl/file.txt", "renamed.txt"},
       nullptr,
       {"acl/file.txt"},
       {}},
      {"acl mkdir", FileOpsMkdir{"made", "acl/new"}, nullptr, {}, {"acl/new"}},
      {"acl copy folder",
       FileOpsCopy{"made", {}, "grp/new", "acl/newcopy"},
       nullptr,
       {},
       {"acl/newcopy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = testsupport::read_file(share_ / "locked" / "file.txt");
    FileOpsResponse got = handle_file_ops_request(c.request, shares_);
    if (c.error) {
      EXPECT_FALSE(got.success);
      const std::string want = c.error;
      EXPECT_EQ(got.error, want.ends_with(": ") ? want + refused : want);
    } else {
      EXPECT_TRUE(got.success) << got.error.value_or("");
    }
    for (const char* g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(share_ / g))) << g;
    for (const char* m : c.made) EXPECT_EQ(owner_of(share_ / m), kOperator) << m;
  }
  // Nothing of the other account's was touched.
  for (const char* kept :
       {"locked/file.txt", "locked/sub", "grp/sub", "sticky/theirs.txt", "acl/sub"}) {
    EXPECT_EQ(owner_of(share_ / kept), kOther) << kept;
  }
  for (const char* absent : {"locked/new", "locked/x.txt", "taken.txt", "locked/mine.txt",
                             "locked/copy.txt", "sub2", "sticky/x.txt"}) {
    EXPECT_FALSE(fs::exists(share_ / absent)) << absent;
  }
  EXPECT_EQ(testsupport::read_file(share_ / "sticky" / "theirs.txt"),
            "content of sticky/theirs.txt");
  // The administrator's share keeps the agent's rights.
  EXPECT_TRUE(handle_file_ops_request(FileOpsDelete{"admin", "locked/file.txt"}, shares_).success);
  EXPECT_TRUE(
      handle_file_ops_request(FileOpsDelete{"admin", "sticky/theirs.txt"}, shares_).success);
}

// A move to another volume copies and then removes the source, so for the operator it takes all
// of a folder or fails: an entry the operator could not read (left out of a plain copy, as of its
// listings) is never removed with a source that was copied without it.
TEST_F(AccountShareTest, AMoveAcrossVolumesNeverRemovesWhatTheOperatorCouldNotCopy) {
  if (!set_up()) GTEST_SKIP() << skip_;
  std::error_code ec;
  const fs::path volume =
      fs::path("/dev/shm") / ("tarnbeck-op-move-" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(fs::create_directory(volume, ec))
      << "a folder on the second volume: " << ec.message();
  fs::permissions(volume, fs::perms(0777), ec);
  if (auto unavailable = platform::account_layout_unavailable_for_testing(op_, volume)) {
    fs::remove_all(volume, ec);
    GTEST_SKIP() << *unavailable;
  }
  shares_.emplace("vol", p2p::LocalShare{"vol", "Vol", fs::canonical(volume).string(), true, op_});
  make("box", true, kOperator, kOperator, 0755);
  make("box/open.txt", false, kOperator, kOperator, 0644);
  make("box/their.key", false, kOther, kOther, 0600);
  make("shelf", true, kOperator, kOperator, 0755);
  make("shelf/sealed", true, kOther, kOther, 0700);
  make("shelf/sealed/inner.txt", false, kOther, kOther, 0644);
  make("fine", true, kOperator, kOperator, 0755);
  make("fine/open.txt", false, kOperator, kOperator, 0644);
  make("fine/public.txt", false, kOther, kOther, 0644);

  for (const char* dir : {"box", "shelf"}) {
    SCOPED_TRACE(dir);
    FileOpsResponse moved = handle_file_ops_request(FileOpsMove{"made", "vol", dir, dir}, shares_);
    EXPECT_EQ(moved.error.value_or("<success>"),
              "Move failed: Not readable by the operator's account");
  }
  EXPECT_EQ(testsupport::read_file(share_ / "box" / "their.key"), "content of box/their.key");
  EXPECT_EQ(testsupport::read_file(share_ / "box" / "open.txt"), "content of box/open.txt");
  EXPECT_EQ(testsupport::read_file(share_ / "shelf" / "sealed" / "inner.txt"),
            "content of shelf/sealed/inner.txt");
  // What the operator may read moves whole, whoever owns it.
  FileOpsResponse whole =
      handle_file_ops_request(FileOpsMove{"made", "vol", "fine", "fine"}, shares_);
  EXPECT_TRUE(whole.success) << whole.error.value_or("");
  EXPECT_EQ(testsupport::read_file(volume / "fine" / "public.txt"), "content of fine/public.txt");
  EXPECT_FALSE(fs::exists(share_ / "fine"));
  // A plain copy still leaves out what the operator cannot read, as its listing does.
  FileOpsResponse copied = handle_file_ops_request(FileOpsCopy{"made", {}, "box", "box2"}, shares_);
  EXPECT_TRUE(copied.success) << copied.error.value_or("");
  EXPECT_FALSE(fs::exists(share_ / "box2" / "their.key"));
  fs::remove_all(volume, ec);
}

// A name beneath a folder the operator cannot search, or an entry its listing leaves out, answers
// exactly as a name that is not there, so no request tells which names such a folder holds.
TEST_F(AccountShareTest, WhatTheOperatorCannotReachAnswersAsMissing) {
  if (!set_up()) GTEST_SKIP() << skip_;
  make("theirs", true, kOther, kOther, 0700);
  make("theirs/secret.txt", false, kOther, kOther, 0644);
  make("theirs/inner", true, kOther, kOther, 0755);
  make("their.key", false, kOther, kOther, 0600);
  make("sealed", true, kOther, kOther, 0711);  // searchable, not readable: left out of listings
  make("dest", true, kOperator, kOperator, 0755);
  // Links inside the other account's folder: out of the share, and back into it.
  fs::create_directory_symlink(outside_, share_ / "theirs" / "out");
  fs::create_directory_symlink(share_ / "dest", share_ / "theirs" / "in");
  testsupport::write_file(share_ / "dest" / "mine.txt", "mine");

  // Each request is made for a name that is there and for one that is not; both must answer
  // the same.
  auto answers = [&](const std::string& path) {
    std::vector<std::string> out;
    auto text = [](bool ok, const std::optional<std::string>& e) {
      return ok ? std::string("ok") : e.value_or("?");
    };
    DownloadResponse dl =
        handle_download_request(DownloadRequest{"made", path, {}, {}, {}}, shares_);
    out.push_back(text(dl.success, dl.error));
    BrowseResponse br = handle_browse_request(BrowseList{"made", path, 0, 100, {}}, shares_, {});
    out.push_back(text(br.success, br.error));
    for (FileOpsRequest r : {FileOpsRequest{FileOpsChecksum{"made", path}},
                             FileOpsRequest{FileOpsDelete{"made", path}},
                             FileOpsRequest{FileOpsRename{"made", path, "x"}},
                             FileOpsRequest{FileOpsMkdir{"made", path + "/new"}},
                             FileOpsRequest{FileOpsCopy{"made", {}, path, "dest/c"}},
                             FileOpsRequest{FileOpsMove{"made", {}, path, "dest/m"}},
                             FileOpsRequest{FileOpsCopy{"made", {}, "dest", path + "/c"}}}) {
      FileOpsResponse got = handle_file_ops_request(r, shares_);
      out.push_back(text(got.success, got.error));
    }
    return out;
  };
  struct Pair {
    const char* there;
    const char* missing;
  };
  const Pair pairs[] = {
      {"theirs/secret.txt", "theirs/nothing.txt"},
      {"theirs/inner", "theirs/nowhere"},
      {"their.key", "no.key"},
      {"sealed", "nosealed"},
      {"theirs/out", "theirs/nothing"},
      {"theirs/out/secret.txt", "theirs/nothing/secret.txt"},
      {"theirs/in/mine.txt", "theirs/nothing/mine.txt"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.there);
    const std::vector<std::string> there = answers(p.there);
    EXPECT_EQ(there, answers(p.missing));
    EXPECT_TRUE(std::find(there.begin(), there.end(), "ok") == there.end());
  }
  // Everything stayed.
  for (const char* kept : {"theirs/secret.txt", "theirs/inner", "their.key", "sealed"}) {
    EXPECT_EQ(owner_of(share_ / kept), kOther) << kept;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(share_ / "dest"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnbeck::protocols
