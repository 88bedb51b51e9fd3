#include "core/protocols/serving/share_paths.h"

#include <gtest/gtest.h>

#include "core/protocols/serving/serving_test_support.h"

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
