#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/mount_table.h"

namespace tarnbeck::platform {
namespace {

TEST(DiskSpaceTest, ListsTheRootVolume) {
  auto volumes = list_mounted_volumes();
  ASSERT_TRUE(volumes) << volumes.error().to_string();
  bool root = false;
  for (const auto& v : *volumes) root = root || v.mount_point == "/";
  EXPECT_TRUE(root);
}

TEST(DiskSpaceTest, TheWatchedMountPointsAreTheTableAndAreKeptWhileItStands) {
  auto table = read_mount_table();
  ASSERT_TRUE(table) << table.error().to_string();
  MountPointWatch watch;
  auto first = watch.current();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ((*first)->size(), table->size());
  for (std::size_t i = 0; i < table->size(); ++i) {
    EXPECT_EQ((**first)[i], (*table)[i].mount_point);
  }
  auto second = watch.current();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get()) << "read again with no change to the table";
}

TEST(DiskSpaceTest, DiskFullErrors) {
  EXPECT_TRUE(is_disk_full_error(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_TRUE(is_disk_full_error(std::error_code(EDQUOT, std::system_category())));
  EXPECT_FALSE(is_disk_full_error(std::error_code(EIO, std::generic_category())));
}

}  // namespace
}  // namespace tarnbeck::platform
