#include "core/transfer/common/disk_space.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(DiskSpaceTest, ThresholdIncludesTheReserve) {
  std::vector<platform::MountedVolume> vols = {{"/", 268'436'456}};
  EXPECT_TRUE(check_disk_space_with("/data/file", 1000, false, vols));
  vols[0].available -= 1;
  auto refused = check_disk_space_with("/data/file", 1000, false, vols);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "[disk_full] insufficient disk space for /data/file: need 268436456 bytes free, have "
            "268436455 bytes "
            "free");
}

TEST(DiskSpaceTest, DoubledAndSaturated) {
  std::vector<platform::MountedVolume> vols = {{"/", 2 * kGiB + 268'435'456}};
  EXPECT_TRUE(check_disk_space_with("/x", kGiB, true, vols));
  EXPECT_FALSE(check_disk_space_with("/x", kGiB + 1, true, vols));
  vols[0].available = UINT64_MAX - 1;
  auto huge = check_disk_space_with("/x", UINT64_MAX - 10, true, vols);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("need 18446744073709551615 bytes free"), std::string::npos);
}

TEST(DiskSpaceTest, VolumeLookup) {
  std::vector<platform::MountedVolume> vols = {
      {"/", 1}, {"/mnt/data", 2}, {"/mnt", 3}, {"/mnt/data/", 4}};
  EXPECT_EQ(volume_space_for("/home/u", vols), 1u);
  EXPECT_EQ(volume_space_for("/mnt/data/x/y", vols), 4u);  // most specific; the later of equals
  EXPECT_EQ(volume_space_for("/mnt/other", vols), 3u);
  EXPECT_EQ(volume_space_for("/MNT/Data/x", std::vector<platform::MountedVolume>{{"/mnt/data", 9}}),
            9u);
  EXPECT_EQ(volume_space_for("/elsewhere", std::vector<platform::MountedVolume>{{"/mnt", 9}}),
            std::nullopt);
}

TEST(DiskSpaceTest, MissingDirectoriesUseTheNearestAncestorAndUnknownVolumesPass) {
  testkit::TempDir dir;
  std::vector<platform::MountedVolume> vols = {{dir.path(), 0}};
  EXPECT_FALSE(check_disk_space_with(dir / "not" / "yet" / "there", 0, false, vols));
  EXPECT_TRUE(check_disk_space_with(dir / "x", 1, false, {}));
  // The real volume list: a temporary folder has room for nothing at all.
  EXPECT_TRUE(check_disk_space(dir / "new" / "file", 0, false));
}

}  // namespace
}  // namespace tarnbeck::transfer
