#include "core/transfer/common/disk_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

TEST(DiskSpaceTest, MissingDirectoriesUseTheNearestAncestorAndUnknownVolumesPass) {
  testkit::TempDir dir;
  std::vector<platform::MountedVolume> vols = {{dir.path(), 0}};
  EXPECT_FALSE(check_disk_space_with(dir / "not" / "yet" / "there", 0, false, vols));
  EXPECT_TRUE(check_disk_space_with(dir / "x", 1, false, {}));
  // The real volume list: a temporary folder has room for nothing at all.
  EXPECT_TRUE(check_disk_space(dir / "new" / "file", 0, false));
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

// Runs |body| in a child process with a mount namespace of its own (inside a user namespace, so
// no privilege is needed). Gives the child's exit status, or 77 when no namespace can be made.
template <typename Body>
int in_own_mount_namespace(Body body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    (void)write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 78;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A volume mounted or unmounted after the first check is the one the next check answers from:
// the kept mount table follows the kernel's.
TEST(DiskSpaceTest, ANewMountIsSeenByTheNextCheck) {
  testkit::TempDir dir;
  const std::filesystem::path target = dir / "into" / "file";
  const int status = in_own_mount_namespace([&]() -> int {
    platform::MountPointWatch watch;
    if (!check_disk_space_in(watch, target, 0, false)) return 77;  // the real disk is nearly full
    if (::mount("tarnbeck-test", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    auto refused = check_disk_space_in(watch, target, 0, false);
    if (refused) {
      std::fprintf(stderr, "the check after the mount did not see the 1 MiB volume\n");
      return 1;
    }
    if (refused.error().message.find("have 1048576 bytes free") == std::string::npos) {
      std::fprintf(stderr, "unexpected refusal: %s\n", refused.error().message.c_str());
      return 2;
    }
    if (::umount(dir.path().c_str()) != 0) return 3;
    if (!check_disk_space_in(watch, target, 0, false)) {
      std::fprintf(stderr, "the check after the unmount still answered from the 1 MiB volume\n");
      return 4;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no user and mount namespace, or no room on the real disk";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarnbeck::transfer
