#include "platform/dir_walker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/access_checks_for_testing.h"
#include "platform/confined_dir.h"
#include "platform/folder_access.h"
#include "platform/limited_child_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {
namespace fs = std::filesystem;

void touch_dir_walker(const fs::path& p, std::string_view content = "") {
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<WalkEntry> walk_all(DirWalker& w) {
  std::vector<WalkEntry> out;
  for (;;) {
    auto e = w.next();
    EXPECT_TRUE(e) << e.error().to_string();
    if (!e || !*e) return out;
    out.push_back(**e);
  }
}

TEST(DirWalkerTest, RootFirstThenDepthFirstAndLinksAreNotEntered) {
  testkit::TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b");
  touch_dir_walker(root / "a" / "b" / "f.txt", "12345");
  touch_dir_walker(root / "top.txt");
  fs::create_directories(dir / "outside");
  touch_dir_walker(dir / "outside" / "secret.txt");
  fs::create_directory_symlink(dir / "outside", root / "link");
  fs::create_symlink(dir / "outside" / "secret.txt", root / "a" / "filelink");

  DirWalker w(root, 10);
  auto entries = walk_all(w);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].path, root);
  EXPECT_EQ(entries[0].type, WalkEntry::Type::kDirectory);
  std::set<std::string> regular, links;
  for (const auto& e : entries) {
    auto rel = e.path.lexically_relative(root).string();
    if (e.type == WalkEntry::Type::kRegular) regular.insert(rel);
    if (e.type == WalkEntry::Type::kSymlink) links.insert(rel);
    if (rel == "a/b/f.txt") {
      EXPECT_EQ(e.size, 5u);
    }
  }
  EXPECT_EQ(regular, (std::set<std::string>{"a/b/f.txt", "top.txt"}));
  EXPECT_EQ(links, (std::set<std::string>{"link", "a/filelink"}));
}

TEST(DirWalkerTest, RootThatIsALinkIsFollowed) {
  testkit::TempDir dir;
  fs::create_directories(dir / "real");
  touch_dir_walker(dir / "real" / "x");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  DirWalker w(dir / "alias", 10);
  auto entries = walk_all(w);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, dir / "alias" / "x");
  EXPECT_EQ(entries[1].type, WalkEntry::Type::kRegular);
}

TEST(DirWalkerTest, DeepTreeStaysWithinTheHandleLimit) {
  testkit::TempDir dir;
  fs::path p = dir / "root";
  fs::path deepest = p;
  for (int i = 0; i < 25; ++i) {
    deepest /= "d" + std::to_string(i);
    fs::create_directories(deepest);
    touch_dir_walker(deepest / "f");
  }
  DirWalker w(p, 3);
  std::size_t files = 0;
  for (;;) {
    auto e = w.next();
    ASSERT_TRUE(e) << e.error().to_string();
    if (!*e) break;
    EXPECT_LE(w.open_handles_for_testing(), 3u);
    if ((*e)->type == WalkEntry::Type::kRegular) ++files;
  }
  EXPECT_EQ(files, 25u);
}

// A walk thousands of folders deep, with a stack a shallow walk would need and a few handles,
// names every entry by its full path and depth and on the way back up still reports what the
// folders it left hold: going back up takes neither a walk down from the root nor a call per
// level.
TEST(DirWalkerTest, AWalkOfAnyDepthGoesBackUpThroughEveryFolder) {
  testkit::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  constexpr std::size_t kDepth = 4000;
  constexpr std::size_t kFileEvery = 250;
  {
    Result<ConfinedDir> at = ConfinedDir::open(root);
    for (std::size_t i = 0; at && i < kDepth; ++i) {
      ASSERT_TRUE(at->make_dir("d"));
      // A file beside the way down now and then, met only on the way back up when the
      // listing puts it after the folder.
      if (i % kFileEvery == 0) {
        ASSERT_TRUE(at->create_file("f" + std::to_string(i)));
      }
      at = at->open_dir("d");
    }
    ASSERT_TRUE(at);
    ASSERT_TRUE(at->create_file("bottom"));
  }
  const std::size_t root_length = root.native().size();
  const int status = run_in_limited_child_for_testing({.stack_bytes = 256 * 1024}, [&] {
    DirWalker w(root, 4);
    std::size_t folders = 0;
    std::set<std::string> files;
    for (;;) {
      auto e = w.next();
      if (!e) {
        std::fprintf(stderr, "walk: %s\n", e.error().to_string().c_str());
        return 1;
      }
      if (!*e) break;
      if (w.open_handles_for_testing() > 4) return 2;
      const WalkEntry& entry = **e;
      const std::size_t length = entry.path.native().size() - root_length;
      if (entry.type == WalkEntry::Type::kDirectory) {
        if (entry.depth > 0 && length != 2 * entry.depth) return 3;  // /d/d/.../d
        folders += entry.depth > 0 ? 1 : 0;
        continue;
      }
      const std::string name = entry.path.filename().string();
      const std::size_t level = name == "bottom" ? kDepth : std::stoul(name.substr(1));
      if (entry.type != WalkEntry::Type::kRegular || entry.depth != level + 1 ||
          length != 2 * level + 1 + name.size()) {
        std::fprintf(stderr, "entry %s at depth %zu\n", name.c_str(), entry.depth);
        return 4;
      }
      files.insert(name);
    }
    if (folders != kDepth) return 5;
    return files.size() == kDepth / kFileEvery + 1 && files.contains("bottom") ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  Result<ConfinedDir> top = ConfinedDir::open(root);
  ASSERT_TRUE(top);
  ASSERT_TRUE(top->remove_tree("d"));
}

// A folder whose handle the limit closed is judged again when it is reopened: one given to
// another account meanwhile ends the walk instead of being read on with the agent's rights.
TEST(DirWalkerTest, AFolderReopenedForAReaderIsJudgedAgain) {
  if (!running_as_root_for_testing()) GTEST_SKIP() << "needs root to give files to another account";
  testkit::TempDir dir;
  const fs::path root = dir / "root";
  for (const char* sub : {"b", "c"}) {
    fs::create_directories(root / "a" / sub);
    touch_dir_walker(root / "a" / sub / "f.txt", sub);
  }
  DirWalker walker(root, 1);
  walker.read_as(std::make_shared<const AccountAccess>(AccountAccess{4242, {4343}}));
  std::optional<std::string> first;  // the sub-folder entered first
  std::vector<std::string> after;
  for (;;) {
    auto e = walker.next();
    if (!e) {
      EXPECT_EQ(e.error().message,
                (root / "a").string() + ": Not readable by the operator's account");
      break;
    }
    if (!*e) {
      ADD_FAILURE() << "the walk ended without judging the reopened folder";
      break;
    }
    const fs::path rel = (*e)->path.lexically_relative(root);
    if (first) after.push_back(rel.generic_string());
    if (!first && (*e)->depth == 3) {
      first = rel.parent_path().filename().string();
      ASSERT_TRUE(give_file_for_testing(root / "a", 65534, 65534, 0700));
    }
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(after, std::vector<std::string>{}) << "read on beneath the closed folder";
}

// Walked for an account, a listing leaves out what it could not read; a walk for a send fails
// at the first such file or folder, naming it, and never goes on past it.
TEST(DirWalkerTest, WhatAReaderCouldNotReadIsLeftOutOfAListingAndFailsASend) {
  if (!running_as_root_for_testing()) GTEST_SKIP() << "needs root to give files to another account";
  testkit::TempDir dir;
  const fs::path root = dir / "root";
  ASSERT_TRUE(make_partly_readable_tree_for_testing(root));
  const auto reader = std::make_shared<const AccountAccess>(AccountAccess{4242, {4343}});
  DirWalker listing(root, 10);
  listing.read_as(reader);
  std::set<std::string> listed;
  for (const WalkEntry& e : walk_all(listing)) {
    listed.insert(e.path.lexically_relative(root).generic_string());
  }
  EXPECT_EQ(listed, (std::set<std::string>{".", "open.txt"}));

  const std::string tail = ": Not readable by the operator's account";
  for (const bool file_left : {true, false}) {
    SCOPED_TRACE(file_left ? "a file and a folder" : "a folder");
    DirWalker send(root, 10);
    send.read_as(reader, UnreadableEntry::kFail);
    std::optional<Error> failed;
    for (;;) {
      auto e = send.next();
      if (!e) {
        failed = e.error();
        break;
      }
      if (!*e) break;
    }
    ASSERT_TRUE(failed) << "the walk ended without the files it could not read";
    EXPECT_EQ(failed->code, Errc::kPermission);
    EXPECT_TRUE(is_not_readable_by_reader(*failed));
    if (file_left) {
      EXPECT_TRUE(failed->message == (root / "their.key").string() + tail ||
                  failed->message == (root / "inner").string() + tail)
          << failed->message;
      fs::remove(root / "their.key");
    } else {
      EXPECT_EQ(failed->message, (root / "inner").string() + tail);
    }
  }
  // Without a reader, the agent's own rights: everything.
  DirWalker own(root, 10);
  own.read_as(nullptr, UnreadableEntry::kFail);
  EXPECT_EQ(walk_all(own).size(), 4u);  // the root, open.txt, inner, inner/secret
  EXPECT_FALSE(is_not_readable_by_reader(Error(Errc::kPermission, "x: Permission denied")));
}

TEST(DirWalkerTest, MissingRootIsAnErrorNamingThePath) {
  testkit::TempDir dir;
  DirWalker w(dir / "nope", 10);
  auto e = w.next();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::platform
