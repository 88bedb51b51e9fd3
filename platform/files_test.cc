/*
 * Exercises the file primitives on a real file system, with a new temporary directory for each
 * test. The write tests check the result from outside: content read back, permission bits from
 * stat, and the number of directory entries, which shows whether a temporary file was left. The
 * lock tests rely on flock belonging to an open file description, so one process can play several
 * holders, and end with threads that update one counter under the lock.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {
namespace fs = std::filesystem;

// Keeps the low twelve bits, so a stray setuid, setgid or sticky bit fails a comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicWriteTest, ReplacesContentWithExactModeAndLeavesNoTemporary) {
  testkit::TempDir dir;
  auto file = dir / "config.toml";
  ASSERT_TRUE(write_file_atomically(file, "one", 0600));
  // The mode differs from the first write's, so a replace that kept the old file's 0600 would
  // show.
  ASSERT_TRUE(write_file_atomically(file, "two", 0640));
  EXPECT_EQ(*read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0640u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWriteTest, FailureKeepsOldContentAndRemovesTemporary) {
  testkit::TempDir dir;
  auto file = dir / "data";
  ASSERT_TRUE(write_file_atomically(file, "old"));
  // A directory in the way of the rename makes the replace fail after the write.
  auto blocked = dir / "blocked";
  fs::create_directories(blocked / "child");
  auto r = write_file_atomically(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(*read_file(file), "old");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two are data and blocked; a third would be a leftover temporary file.
  EXPECT_EQ(entries, 2);
}

TEST(AtomicWriteTest, MissingDirectoryIsNotFound) {
  testkit::TempDir dir;
  auto r = write_file_atomically(dir / "nope" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kNotFound);
}

TEST(EnsureDirectoryTest, NarrowsAnExistingWideDirectory) {
  testkit::TempDir dir;
  auto d = dir / "secrets";
  // The umask may narrow the mode here, so the wide mode is set by a separate chmod.
  fs::create_directory(d);
  ::chmod(d.c_str(), 0777);
  ASSERT_TRUE(ensure_directory(d, 0700));
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST(PrivateFileTest, ClosesAnOpenLogAndNeverFollowsALink) {
  testkit::TempDir dir;
  const fs::path log = dir / "supervisor.log";
  ASSERT_TRUE(ensure_private_file(log));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(fs::file_size(log), 0u);

  // A log from before, readable by everyone: closed, its lines kept.
  ASSERT_TRUE(write_file_atomically(log, "line\n", 0644));
  ASSERT_TRUE(ensure_private_file(log));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(read_file(log).value(), "line\n");

  // A link in its place is refused, and what it names keeps its mode.
  const fs::path other = dir / "other";
  ASSERT_TRUE(write_file_atomically(other, "x", 0644));
  fs::remove(log);
  fs::create_symlink(other, log);
  EXPECT_FALSE(ensure_private_file(log));
  EXPECT_EQ(mode_of(other), 0644u);
}

TEST(FileLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  testkit::TempDir dir;
  auto lock_path = dir / "config.toml.lock";
  auto first = FileLock::acquire(lock_path, FileLock::Kind::kExclusive);
  ASSERT_TRUE(first);
  auto second = FileLock::try_acquire(lock_path, FileLock::Kind::kExclusive);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Errc::kUnavailable);
  first->release();
  // The lock taken here lives in a temporary and is let go at the end of the statement.
  EXPECT_TRUE(FileLock::try_acquire(lock_path, FileLock::Kind::kExclusive));
}

TEST(FileLockTest, SharedHoldersCoexistButExcludeWriters) {
  testkit::TempDir dir;
  auto lock_path = dir / "lock";
  auto a = FileLock::acquire(lock_path, FileLock::Kind::kShared);
  auto b = FileLock::try_acquire(lock_path, FileLock::Kind::kShared);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(FileLock::try_acquire(lock_path, FileLock::Kind::kExclusive));
}

TEST(FileLockTest, SerialisesWritersAcrossThreads) {
  testkit::TempDir dir;
  auto lock_path = dir / "lock";
  auto counter = dir / "counter";
  ASSERT_TRUE(write_file_atomically(counter, "0"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Held to the end of the loop body, so reading, adding and writing are one step: two
        // threads that both read 5 would both write 6 and lose a count. The lock has its own file
        // because each write renames a new file over the counter, and a flock on the old one would
        // not exclude a thread that opens the new one.
        auto lock = FileLock::acquire(lock_path, FileLock::Kind::kExclusive);
        ASSERT_TRUE(lock);
        int v = std::stoi(*read_file(counter));
        ASSERT_TRUE(write_file_atomically(counter, std::to_string(v + 1)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*read_file(counter), "80");
}

}  // namespace
}  // namespace tarnbeck::platform
