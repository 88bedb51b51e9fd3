#include "core/transfer/common/disk_space.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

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

TEST(DiskSpaceTest, MissingDirectoriesUseTheNearestAncestorAndUnknownVolumesAreRefused) {
  testkit::TempDir dir;
  std::vector<platform::MountedVolume> vols = {{dir.path(), 0}};
  EXPECT_FALSE(check_disk_space_with(dir / "not" / "yet" / "there", 0, false, vols));
  // No volume, no bound on what is written: refused whatever the size.
  for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
    auto unknown = check_disk_space_with(dir / "x", bytes, false, {});
    ASSERT_FALSE(unknown) << bytes;
    EXPECT_EQ(unknown.error().message,
              fmt::format("Cannot determine the free disk space for {}: refusing to receive {} "
                          "bytes",
                          (dir / "x").string(), bytes));
  }
  EXPECT_FALSE(check_space_on(dir / "x", 1, true, std::nullopt, 0));
  // The real volume list: a temporary folder has room for nothing at all.
  EXPECT_TRUE(check_disk_space(dir / "new" / "file", 0, false));
}

// What receives in progress were promised counts against the volume with the new claim, and the
// refusal's figure names the whole need.
TEST(DiskSpaceTest, ReservedBytesCountWithTheClaim) {
  const VolumeSpace volume{"/", 10 * kGiB};
  EXPECT_TRUE(check_space_on("/d/f", 4 * kGiB, false, volume, 6 * kGiB - kDiskSpaceReserve));
  auto refused = check_space_on("/d/f", 4 * kGiB, false, volume, 6 * kGiB - kDiskSpaceReserve + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("[disk_full] insufficient disk space for /d/f: need {} bytes free, have {} "
                        "bytes free",
                        10 * kGiB + 1, 10 * kGiB));
  // A bundle asks twice its size; the sums saturate.
  EXPECT_FALSE(check_space_on("/d/f", 3 * kGiB, true, volume, 4 * kGiB));
  EXPECT_TRUE(check_space_on("/d/f", 2 * kGiB, true, volume, 5 * kGiB));
  auto huge = check_space_on("/d/f", 1, false, volume, UINT64_MAX);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("need 18446744073709551615 bytes free"), std::string::npos);
  EXPECT_EQ(claimed_bytes(UINT64_MAX / 2 + 1, true), UINT64_MAX);
  EXPECT_EQ(claimed_bytes(7, false), 7u);
}

// The lookup over mount points asks only about the volumes that may hold the path and gives the
// answer of the whole-list lookup over the volumes whose space could be read.
TEST(DiskSpaceTest, LookupOverMountPointsMatchesTheWholeListAndAsksOnlyTheCandidates) {
  const std::vector<std::filesystem::path> points = {"/",          "/mnt/data", "/mnt",
                                                     "/mnt/data/", "/srv",      "/mnt/data/x"};
  struct Case {
    const char* probe;
    std::vector<std::string> unreadable;  // mount points whose space cannot be read
    std::optional<std::uint64_t> want;
    int asked;  // mount points asked before the answer
  };
  // The space of points[i] is i + 1.
  const Case cases[] = {
      {"/home/u", {}, 1, 1},
      {"/mnt/data/x/y", {}, 6, 1},
      {"/mnt/data/y", {}, 4, 1},  // the later of two equally long mount points
      {"/mnt/data/y", {"/mnt/data/"}, 2, 2},
      {"/mnt/data/y", {"/mnt/data/", "/mnt/data"}, 3, 3},
      {"/mnt/other", {"/mnt", "/"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    std::vector<platform::MountedVolume> readable;
    std::map<std::string, std::uint64_t> space;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (std::ranges::find(c.unreadable, points[i].string()) != c.unreadable.end()) continue;
      readable.push_back({points[i], i + 1});
      space[points[i].string()] = i + 1;
    }
    int asked = 0;
    auto space_of = [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
      ++asked;
      auto it = space.find(p.string());
      if (it == space.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(volume_space_among(c.probe, points, space_of), c.want);
    EXPECT_EQ(volume_space_for(c.probe, readable), c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
