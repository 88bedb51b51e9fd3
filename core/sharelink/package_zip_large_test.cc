/*
 * Runs the streamed ZIP writer on real disk space with a file too big for 32-bit sizes, then lets
 * unzip and Python's zipfile judge the result. The folder is scanned, streamed part by part into a
 * file, and the file's length is compared with the size the scan predicted. The test skips itself
 * when space or unzip is lacking.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/sharelink/package_scan.h"
#include "core/sharelink/zip_stream.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A sparse file of 4.5 GiB streamed into a file: the large form that both independent readers
// accept with the file's full size.
TEST(PackageZipLargeTest, SparseFileBeyondFourGibibytesPassesIndependentReaders) {
  // 4608 MiB are 4831838208 bytes, above the 4294967296 where 32-bit size fields end.
  constexpr std::uint64_t kSize = 4608ULL << 20;
  testkit::TempDir tmp;
  std::error_code ec;
  const fs::space_info space = fs::space(tmp.path(), ec);
  // The source is sparse, but the archive stores its zeros as real data and so needs the full
  // size.
  if (ec || space.available < kSize + (1ULL << 30)) {
    GTEST_SKIP() << "the temporary file system lacks the " << (kSize >> 20)
                 << " MiB (plus 1 GiB) this archive needs";
  }
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip is missing";
  write_file(tmp / "root/big.bin", "");
  // Extending the empty file leaves a hole that reads as zeros.
  fs::resize_file(tmp / "root/big.bin", kSize);
  write_file(tmp / "root/small.txt", "tail");
  auto scan = scan_package_folder_default(tmp / "root");
  ASSERT_TRUE(scan);
  ASSERT_TRUE(*zip_needs_large_form(scan->entries));

  const fs::path zip = tmp / "big.zip";
  {
    std::ofstream out(zip, std::ios::binary);
    PartSender to_file = [&out](SharePart part) -> std::optional<UploadError> {
      out.write(part.bytes.data(), static_cast<std::streamsize>(part.bytes.size()));
      if (!out) return retryable_error("write failed");
      return std::nullopt;
    };
    auto result = stream_zip_to_channel(scan->entries, scan->logical_size, scan->file_count,
                                        64ULL << 20, true, to_file, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->archive_size, scan->archive_size);
  }
  fs::remove(tmp / "root/big.bin");  // the space goes to the readers' needs
  EXPECT_EQ(fs::file_size(zip), scan->archive_size);
  const std::string unzip = "unzip -tq '" + zip.string() + "' >/dev/null";
  EXPECT_EQ(std::system(unzip.c_str()), 0);
  // testzip() returns None when each member's CRC matches; the archive path arrives as
  // sys.argv[1].
  const std::string python =
      "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; assert z.getinfo('big.bin').file_size == " +
      std::to_string(kSize) + "\" '" + zip.string() + "'";
  EXPECT_EQ(std::system(python.c_str()), 0);
}

}  // namespace
}  // namespace tarnbeck::sharelink
