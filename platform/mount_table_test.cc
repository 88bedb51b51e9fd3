/*
 * Tests the table parsers on literal text and the readers on the running machine. The machine
 * tests need a host where / and /proc are mounts and the temporary folder can be written.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnbeck::platform {
namespace {

TEST(MountTableTest, ParsesFieldsAndEscapes) {
  struct Case {
    const char* text;
    std::vector<MountEntry> want;
  };
  // In the escapes below, octal 040 is 32, a blank; 134 is 64 + 24 + 4 = 92, a backslash; 011 is 8
  // + 1 = 9, a tab.
  const Case cases[] = {
      {"/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n",
       {{"/dev/sda1", "/", "ext4"}, {"proc", "/proc", "proc"}}},
      {"/dev/sdb1 /mnt/my\\040disk vfat rw 0 0", {{"/dev/sdb1", "/mnt/my disk", "vfat"}}},
      {"/dev/sdc1 /a\\134b\\011c ext4 rw 0 0\n", {{"/dev/sdc1", "/a\\b\tc", "ext4"}}},
      {"/dev/sdd1 /end\\04 ext4\n", {{"/dev/sdd1", "/end\\04", "ext4"}}},  // not a whole escape
      {"short line\n\n  \n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mount_table(c.text), c.want) << c.text;
}

TEST(MountTableTest, ReadsThisMachine) {
  auto table = read_mount_table();
  ASSERT_TRUE(table) << table.error().to_string();
  bool root = false;
  for (const auto& e : *table) root = root || e.mount_point == "/";
  EXPECT_TRUE(root);
}

TEST(MountTableTest, MountinfoNamesWholeEscapedMountPoints) {
  const char* info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /srv/my\\040share rw - tmpfs tmpfs rw\n"
      "short\n";
  EXPECT_TRUE(mountinfo_lists(info, "/"));
  EXPECT_TRUE(mountinfo_lists(info, "/srv/my share"));
  // Neither a name cut at the blank nor a parent folder counts as a match.
  EXPECT_FALSE(mountinfo_lists(info, "/srv/my"));
  EXPECT_FALSE(mountinfo_lists(info, "/srv"));
  EXPECT_FALSE(mountinfo_lists("", "/"));
}

TEST(MountTableTest, TellsMountedRootsFromPlainFolders) {
  // / is its own parent and is found through mountinfo; /proc has a device of its own, so the
  // comparison of devices settles it.
  EXPECT_EQ(mount_state_of("/"), MountState::kMounted);
  EXPECT_EQ(mount_state_of("/proc"), MountState::kMounted);
  const std::filesystem::path dir = ::testing::TempDir() + "mount_state_plain";
  std::filesystem::create_directories(dir / "inner");
  // The test makes both this folder and its parent, so the two share a device.
  EXPECT_EQ(mount_state_of(dir / "inner"), MountState::kPlainDirectory);
  EXPECT_EQ(mount_state_of(dir / "missing"), MountState::kUndetermined);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnbeck::platform
