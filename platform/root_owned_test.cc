/*
 * Builds a small tree owned by root that passes the check, then breaks it in one way at a time and
 * expects a refusal. Each round ends by rebuilding the tree and checking that it passes again, so
 * a refusal in the next round comes from that round's change alone.
 */
#include "platform/root_owned.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

namespace fs = std::filesystem;

TEST(RootOwnedTest, OnlyRootOwnedProgramsInRootOwnedDirectories) {
  if (effective_uid() != 0) GTEST_SKIP() << "needs root to hand files to root and others";
  testkit::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  ASSERT_TRUE(set_mode(bin, 0755));
  const fs::path prog = bin / "tarnbeck";
  ASSERT_TRUE(write_file_atomically(prog, "#!/bin/sh\n", 0755));
  // Folders above the program count as well, so the temporary folder itself must pass.
  ASSERT_TRUE(set_mode(dir.path(), 0755));
  EXPECT_TRUE(only_root_can_change(prog));

  // A link to it counts as the file it names, and the path to start is that file's.
  fs::create_symlink(prog, dir / "link");
  EXPECT_TRUE(only_root_can_change(dir / "link"));
  // The expected side is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(root_only_program(dir / "link"), fs::canonical(prog));

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The changes capture the paths by reference and run later, one per round of the loop, not while
  // this list is built.
  const std::vector<Case> cases = {
      {"user-owned program", [&] { ASSERT_TRUE(change_owner(prog, 65534, 65534)); }},
      {"group-writable program", [&] { ASSERT_TRUE(set_mode(prog, 0775)); }},
      {"world-writable directory", [&] { ASSERT_TRUE(set_mode(bin, 0777)); }},
      {"user-owned directory", [&] { ASSERT_TRUE(change_owner(bin, 65534, 65534)); }},
      {"user-owned directory further up",
       [&] { ASSERT_TRUE(change_owner(dir.path(), 65534, 65534)); }},
      {"group-writable directory further up", [&] { ASSERT_TRUE(set_mode(dir.path(), 0775)); }},
      {"a directory in place of the program",
       [&] {
         // The name must be free before a folder can take it; the new folder is root's, so only
         // its type is wrong.
         fs::remove(prog);
         fs::create_directories(prog);
       }},
      {"missing program", [&] { fs::remove_all(prog); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(only_root_can_change(prog));
    // Restore the safe set-up for the next case.
    fs::remove_all(prog);
    ASSERT_TRUE(change_owner(dir.path(), 0, 0));
    ASSERT_TRUE(set_mode(dir.path(), 0755));
    ASSERT_TRUE(change_owner(bin, 0, 0));
    ASSERT_TRUE(set_mode(bin, 0755));
    ASSERT_TRUE(write_file_atomically(prog, "#!/bin/sh\n", 0755));
    ASSERT_TRUE(only_root_can_change(prog));
  }
}

}  // namespace
}  // namespace tarnbeck::platform
