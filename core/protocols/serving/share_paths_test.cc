#include "core/protocols/serving/share_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/protocols/serving/browse_handler.h"
#include "core/protocols/serving/download_handler.h"
#include "core/protocols/serving/file_ops_handler.h"
#include "core/protocols/serving/serving_test_support.h"
#include "platform/access_checks_for_testing.h"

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

  fs::remove_all(share_);
  auto gone = resolve_request_path(shares_, "s1", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Invalid share path: No such file or directory");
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
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  // The operator (uid 4242, in group 4343) and another account (65534) beside it.
  constexpr uid_t kOperator = 4242;
  constexpr gid_t kOperatorGroup = 4343;
  constexpr uid_t kOther = 65534;
  const platform::AccountAccess op{kOperator, {kOperatorGroup}};
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(share_, fs::perms(0777));
  const fs::path root = fs::canonical(share_);
  if (!platform::may_list_folder(op, root)) {
    GTEST_SKIP() << "the temporary folder " << root << " lies where another account cannot go";
  }
  auto make = [&](const std::string& rel, bool dir, uid_t uid, gid_t gid, unsigned mode) {
    const fs::path p = share_ / rel;
    if (dir) {
      fs::create_directory(p);
    } else {
      testsupport::write_file(p, "content of " + rel);
    }
    ASSERT_TRUE(platform::give_file_for_testing(p, uid, gid, mode)) << p;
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
  const std::string refused = "Path is not readable by the operator's account";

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
      {"theirs/../open.txt", true},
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
    EXPECT_EQ(inside.error, refused) << dir;
  }
  BrowseResponse found =
      handle_browse_request(BrowseSearch{"made", "", "secret", 100, {}}, shares, {});
  EXPECT_TRUE(found.success);
  EXPECT_EQ(names(found), std::vector<std::string>{});
  EXPECT_EQ(names(handle_browse_request(BrowseSearch{"made", "", "inner", 100, {}}, shares, {})),
            std::vector<std::string>{"acldir/inner.txt"});

  FileOpsResponse copied =
      handle_file_ops_request(FileOpsCopy{"made", std::nullopt, "theirs", "mine"}, shares);
  EXPECT_EQ(copied.error, refused);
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

}  // namespace
}  // namespace tarnbeck::protocols
