#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tarnbeck::platform {
namespace {

TEST(DiskSpaceTest, ListsTheRootVolume) {
  auto volumes = list_mounted_volumes();
  ASSERT_TRUE(volumes) << volumes.error().to_string();
  bool root = false;
  for (const auto& v : *volumes) root = root || v.mount_point == "/";
  EXPECT_TRUE(root);
}

TEST(DiskSpaceTest, DiskFullErrors) {
  EXPECT_TRUE(is_disk_full_error(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_TRUE(is_disk_full_error(std::error_code(EDQUOT, std::system_category())));
  EXPECT_FALSE(is_disk_full_error(std::error_code(EIO, std::generic_category())));
}

}  // namespace
}  // namespace tarnbeck::platform
