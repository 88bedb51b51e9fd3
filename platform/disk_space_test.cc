/*
 * Checks the volume list, the cached mount points and the disk-full test against the running
 * kernel. The test that mounts a volume does so in a forked child with its own mount namespace,
 * and the child reports through its exit status, where 77 means the system does not allow it and
 * the test is skipped.
 */
#include "platform/disk_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/mount_table.h"
#include "testing/temp_dir.h"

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
  // Compares addresses, not contents: a second read of the table would build an equal vector at
  // another address.
  EXPECT_EQ(second->get(), first->get()) << "read again with no change to the table";
}

// Runs |body| in a child process with a mount namespace of its own (inside a user namespace, so
// no privilege is needed). Gives the child's exit status, or 77 when no namespace can be made.
template <typename Body>
int in_own_mount_namespace(Body body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    // Read before unshare, because inside a new user namespace with no mapping yet both calls
    // return the overflow id instead of the caller's.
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
    // For uid 1000 this writes "0 1000 1": id 0 inside stands for 1000 outside, for a range of
    // one. The kernel accepts gid_map from an unprivileged process only after setgroups has been
    // denied.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 78;
  // A child killed by a signal stays distinct from the body's own codes: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A volume mounted or unmounted after the first look is in (or gone from) the next one: the kept
// table follows the kernel's.
TEST(DiskSpaceTest, TheWatchSeesAMountAndAnUnmountMadeAfterItsFirstLook) {
  testkit::TempDir dir;
  const int status = in_own_mount_namespace([&]() -> int {
    MountPointWatch watch;
    auto listed = [&watch, &dir]() -> int {
      auto points = watch.current();
      if (!points) return -1;
      return static_cast<int>(std::ranges::count((**points), dir.path()));
    };
    // This first look opens the watch and fills the cache. Without it the look after the mount
    // would be a first read, and would pass even if changes went unnoticed.
    if (listed() != 0) return 1;
    if (::mount("tarnbeck-test", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    if (listed() != 1) {
      std::fprintf(stderr, "the look after the mount did not list the new volume\n");
      return 2;
    }
    // An empty tmpfs has its whole size available: with 4096-byte blocks, 256 x 4096 = 1048576.
    if (available_space_at(dir.path()) != 1048576u) {
      std::fprintf(stderr, "the new volume's space is not its 1 MiB\n");
      return 3;
    }
    if (::umount(dir.path().c_str()) != 0) return 4;
    if (listed() != 0) {
      std::fprintf(stderr, "the look after the unmount still listed the volume\n");
      return 5;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no user and mount namespace to mount a volume in";
  EXPECT_EQ(status, 0);
}

TEST(DiskSpaceTest, DiskFullErrors) {
  EXPECT_TRUE(is_disk_full_error(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_TRUE(is_disk_full_error(std::error_code(EDQUOT, std::system_category())));
  // Same category as the first case, so it is the value that decides here.
  EXPECT_FALSE(is_disk_full_error(std::error_code(EIO, std::generic_category())));
}

}  // namespace
}  // namespace tarnbeck::platform
