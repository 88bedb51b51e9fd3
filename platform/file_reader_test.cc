/*
 * Exercises the reader, the status call, the aligned buffers and the plain write against real
 * files. Tests that need files make their own temporary directory, so they share no state and can
 * run in any order. Some error messages are compared word for word, because callers put them into
 * their own texts.
 */
#include "platform/file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/confined_dir.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {
namespace fs = std::filesystem;

TEST(FileReaderTest, ReadsSeeksAndReportsStatus) {
  testkit::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "hello world";
  auto r = FileReader::open(dir / "f");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->seek(6));
  std::uint8_t buf[16];
  auto n = r->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world");
  // The content is used up, so this read succeeds with 0, the end-of-file signal.
  EXPECT_EQ(*r->read(buf), 0u);
  auto st = r->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 11u);
  EXPECT_TRUE(st->regular);
  // Status by path and by open handle must agree in all fields, modification time included.
  EXPECT_EQ(*stat_file(dir / "f"), *st);
}

TEST(FileReaderTest, ModificationTimeHasNanoseconds) {
  testkit::TempDir dir;
  std::ofstream(dir / "f") << "x";
  // The value splits into 1,700,000,000 seconds and 123,456,789 nanoseconds. The file system under
  // the temporary directory must store nanoseconds for the second part to survive.
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(1'700'000'000'123'456'789LL)));
  std::error_code ec;
  fs::last_write_time(dir / "f", t, ec);
  ASSERT_FALSE(ec);
  auto st = stat_file(dir / "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime_sec, 1'700'000'000);
  EXPECT_EQ(st->mtime_nsec, 123'456'789u);
}

// A pinned open reads the checked file only: another file, a link (even to that same file) and
// a FIFO put at the path are refused, the FIFO without blocking on it.
TEST(FileReaderTest, PinnedOpenReadsOnlyTheFileThatWasChecked) {
  testkit::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "checked";
  std::ofstream(dir / "g", std::ios::binary) << "other";
  fs::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The identity is taken through another class, so the test also covers that both describe a file
  // by the same device and inode.
  Result<FileIdentity> id = ConfinedDir::open(dir.path())->open_file("f")->identity();
  ASSERT_TRUE(id);

  auto r = FileReader::open_pinned(dir / "f", *id);
  ASSERT_TRUE(r) << r.error().to_string();
  std::uint8_t buf[16];
  auto n = r->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "checked");

  auto other = FileReader::open_pinned(dir / "g", *id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, Errc::kPermission);
  EXPECT_EQ(other.error().message, "Not the file that was checked");
  EXPECT_FALSE(FileReader::open_pinned(dir / "link", *id));
  // The type is checked before the identity, so the FIFO gives this message and not the one for a
  // different file.
  auto fifo = FileReader::open_pinned(dir / "fifo", *id);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Not a regular file");
}

TEST(FileReaderTest, MissingFileIsNotFoundWithTheSystemText) {
  testkit::TempDir dir;
  auto r = FileReader::open(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kNotFound);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(FileReaderTest, WriteFileBytesReplacesContent) {
  testkit::TempDir dir;
  std::uint8_t a[] = {'a', 'b', 'c', 'd'};
  std::uint8_t b[] = {'z'};
  ASSERT_TRUE(write_file_bytes(dir / "w", a));
  // One byte over four: without truncation the file would read "zbcd".
  ASSERT_TRUE(write_file_bytes(dir / "w", b));
  std::ifstream in(dir / "w", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "z");
  EXPECT_FALSE(write_file_bytes(dir / "no" / "w", b));
}

TEST(FileReaderTest, AlignedBuffersAreAlignedAndZeroed) {
  // 10000 is no multiple of the alignment, so the rounding to whole pages is covered too.
  auto p = allocate_aligned_zeroed(10000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % kReadBufferAlignment, 0u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0);
}

}  // namespace
}  // namespace tarnbeck::platform
