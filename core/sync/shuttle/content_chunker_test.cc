/*
 * Checks the chunker on files in a temporary directory: where it cuts, how it names chunks, and
 * how it notices that a file has changed. The random data comes from fixed seeds, so the cuts
 * repeat from run to run. Chunk names are held against the output of the b3sum command, which
 * therefore has to be on the PATH. The last two tests change a file behind an open handle or a
 * recorded identity.
 */
#include "core/sync/shuttle/content_chunker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

// Takes eight bytes from each generator word, lowest first, so the data does not depend on the
// host's byte order. For n = 12 the inner bound uses only four bytes of the second word.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j)
      out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return out;
}

// An existing file is truncated and refilled in place, so a handle already open on it sees the new
// content; the growth test relies on that.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Chunks {
  std::vector<std::string> ids;
  std::vector<std::uint64_t> sizes;
};

Chunks chunk_path(const fs::path& p) {
  auto file = platform::FileReader::open(p);
  EXPECT_TRUE(file);
  Chunks c;
  auto r = chunk_file(*file, fs::file_size(p), kDefaultChunking, c.ids, c.sizes);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return c;
}

// Without a pipe or any output the result is empty, which equals no 64-character id, so a missing
// b3sum fails the test.
std::string b3sum(const fs::path& p) {
  const std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ContentChunkerTest, SmallFilesAreOneChunkNamedByTheirDigest) {
  testkit::TempDir dir;
  // Up to the minimum size, and one or two bytes beyond it (no position or one pair examined).
  for (std::size_t size : {1u, 1000u, 1'048'576u, 1'048'577u, 1'048'578u}) {
    SCOPED_TRACE(size);
    const fs::path p = dir / ("f" + std::to_string(size));
    write_file(p, random_bytes(size, static_cast<unsigned>(size)));
    const Chunks c = chunk_path(p);
    ASSERT_EQ(c.ids.size(), 1u);
    EXPECT_EQ(c.sizes, std::vector<std::uint64_t>{size});
    EXPECT_EQ(c.ids[0], b3sum(p));
  }
}

TEST(ContentChunkerTest, ZerosNeverMatchAMaskAndCutAtTheMaximum) {
  testkit::TempDir dir;
  const fs::path p = dir / "zeros";
  write_file(p, std::vector<std::uint8_t>(40 * 1'048'576, 0));
  const Chunks c = chunk_path(p);
  // 40 MiB is 41,943,040 bytes: two maximum chunks take 33,554,432 and leave 8,388,608 for the
  // last one.
  EXPECT_EQ(c.sizes, (std::vector<std::uint64_t>{16'777'216, 16'777'216, 8'388'608}));
  EXPECT_EQ(c.ids[0], c.ids[1]);
}

TEST(ContentChunkerTest, InsertingAByteAtTheFrontKeepsLaterChunks) {
  testkit::TempDir dir;
  auto data = random_bytes(48 * 1'048'576, 7);
  write_file(dir / "a", data);
  data.insert(data.begin(), 0x5a);
  write_file(dir / "b", data);
  const Chunks a = chunk_path(dir / "a");
  const Chunks b = chunk_path(dir / "b");
  ASSERT_GE(a.ids.size(), 5u);
  // Every chunk lies within the size bounds, the last one excepted.
  for (std::size_t i = 0; i + 1 < a.sizes.size(); ++i) {
    EXPECT_GE(a.sizes[i], 1'048'576u);
    EXPECT_LE(a.sizes[i], 16'777'216u);
  }
  std::size_t shared = 0;
  for (const auto& id : b.ids) shared += std::count(a.ids.begin(), a.ids.end(), id);
  // At most two chunks of the first file may lack a counterpart in the second. The ASSERT_GE above
  // keeps this unsigned subtraction from wrapping.
  EXPECT_GE(shared, a.ids.size() - 2);
  EXPECT_NE(a.ids[0], b.ids[0]);
  EXPECT_EQ(a.ids.back(), b.ids.back());
}

TEST(ContentChunkerTest, StreamingMatchesCuttingTheWholeBuffer) {
  testkit::TempDir dir;
  const auto data = random_bytes(20 * 1'048'576 + 12345, 11);
  write_file(dir / "f", data);
  const Chunks c = chunk_path(dir / "f");
  std::size_t pos = 0;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    // Here cut_point sees the whole rest of the file, while chunk_file cuts from a buffer of one
    // maximum chunk; equal lengths show that the buffer's end does not influence a cut.
    const std::size_t cut = cut_point(std::span(data).subspan(pos), kDefaultChunking);
    EXPECT_EQ(cut, c.sizes[i]);
    EXPECT_EQ(chunk_id_of(std::span(data).subspan(pos, cut)), c.ids[i]);
    pos += cut;
  }
  EXPECT_EQ(pos, data.size());
}

TEST(ContentChunkerTest, SingleChunkThatGrewWhileReadingFails) {
  testkit::TempDir dir;
  const fs::path p = dir / "grow";
  write_file(p, random_bytes(500, 1));
  auto file = platform::FileReader::open(p);
  ASSERT_TRUE(file);
  auto identity = identity_of(*file);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(file_unchanged(*file, *identity));
  write_file(p, random_bytes(600, 1));  // same file, now longer
  Chunks c;
  // 500 is below the minimum chunk size, so the file is read whole with one byte extra: 501 of the
  // 600 bytes arrive, enough to prove growth.
  auto r = chunk_file(*file, 500, kDefaultChunking, c.ids, c.sizes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "known-size chunk changed while reading: expected 500 bytes, read 501");
  EXPECT_FALSE(file_unchanged(*file, *identity));
}

TEST(ContentChunkerTest, FileReplacedBySameSizeAndTimeIsChanged) {
  testkit::TempDir dir;
  const fs::path p = dir / "f";
  write_file(p, random_bytes(100, 1));
  auto file = platform::FileReader::open(p);
  ASSERT_TRUE(file);
  auto identity = identity_of(*file);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(path_unchanged(p, *identity));

  const fs::path other = dir / "g";
  write_file(other, random_bytes(100, 2));
  // With size and time made equal, only device and inode can tell the files apart. Both files
  // exist side by side until the rename, so their inodes differ.
  fs::last_write_time(other, fs::last_write_time(p));
  fs::rename(other, p);
  EXPECT_FALSE(path_unchanged(p, *identity));
  // Without a known file id only size and time count.
  FileIdentity loose = *identity;
  loose.file_id_known = false;
  EXPECT_TRUE(path_unchanged(p, loose));
  EXPECT_FALSE(path_unchanged(dir / "missing", loose));
}

}  // namespace
}  // namespace tarnbeck::shuttle
