#include "platform/file_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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
  EXPECT_EQ(*r->read(buf), 0u);
  auto st = r->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 11u);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(*stat_file(dir / "f"), *st);
}

TEST(FileReaderTest, ModificationTimeHasNanoseconds) {
  testkit::TempDir dir;
  std::ofstream(dir / "f") << "x";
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
  ASSERT_TRUE(write_file_bytes(dir / "w", b));
  std::ifstream in(dir / "w", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "z");
  EXPECT_FALSE(write_file_bytes(dir / "no" / "w", b));
}

TEST(FileReaderTest, AlignedBuffersAreAlignedAndZeroed) {
  auto p = allocate_aligned_zeroed(10000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % kReadBufferAlignment, 0u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0);
}

}  // namespace
}  // namespace tarnbeck::platform
