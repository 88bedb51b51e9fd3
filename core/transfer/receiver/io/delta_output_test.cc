/*
 * Runs verify_delta_output on deltas built by the external rdiff program and checks both the
 * rebuilt file and the refusals. Each test works in its own temporary directory, where rdiff_delta
 * leaves the old and new files that later steps read. The success case compares checksums of files
 * on disk, while the failure cases pin the error text and, for bad deltas, the absence of an
 * output file.
 */
#include "core/transfer/receiver/io/delta_output.h"

#include <gtest/gtest.h>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/test_support.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;
using testing::pattern;
using testing::read_text;
using testing::run_command;
using testing::write_text;

// A delta from |old_text| to |new_text| made by the rdiff program, with the signature settings
// folder sync uses (8 KiB blocks, 8-byte strong sums).
std::string rdiff_delta(const fs::path& dir, const std::string& old_text,
                        const std::string& new_text) {
  write_text(dir / "old", old_text);
  write_text(dir / "new", new_text);
  // The opening quote is part of |d| and the closing one follows each file name, so a directory
  // with spaces stays one shell word.
  const std::string d = "'" + dir.string() + "/";
  run_command("rdiff -f -b 8192 -S 8 signature " + d + "old' " + d + "sig'");
  run_command("rdiff -f delta " + d + "sig' " + d + "new' " + d + "delta'");
  return read_text(dir / "delta");
}

// The span borrows the string's memory, so |s| must outlive every use of it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DeltaOutput, RdiffDeltaRebuildsTheNewFile) {
  testkit::TempDir dir;
  std::string old_text = pattern(200 * 1024, 5);
  // Drops 10 KiB of the old text, puts 14 bytes in their place and appends 10 KiB: 50 + 140 + 10
  // KiB + 14 = 204814 bytes.
  std::string new_text = old_text.substr(0, 50 * 1024) + "inserted words" +
                         old_text.substr(60 * 1024) + pattern(10 * 1024, 6);
  const std::string delta = rdiff_delta(dir.path(), old_text, new_text);
  ASSERT_TRUE(delta.starts_with("rs\x02\x36"));
  const std::string checksum = testing::b3sum(dir / "new");

  ASSERT_TRUE(
      verify_delta_output(dir / "old", bytes_of(delta), dir / "out", checksum, new_text.size()));
  // Hashes the written file again, so the test does not rest on the returned success alone.
  EXPECT_EQ(testing::b3sum(dir / "out"), checksum);
}

TEST(DeltaOutput, AnyFailedCheckWritesNothing) {
  testkit::TempDir dir;
  const std::string old_text = pattern(40 * 1024, 7);
  const std::string new_text = "head" + old_text;
  const std::string delta = rdiff_delta(dir.path(), old_text, new_text);
  const std::string good = blake3_hex(blake3(new_text));
  struct Case {
    const char* name;
    std::string delta;
    std::string checksum;
    std::uint64_t size;
    std::string error;  // prefix
  };
  // The new text is 40964 bytes. Announcing 40965 lets the apply finish and fails on the size,
  // while 40963 fails within the apply, hence the different messages. The empty prefix of the
  // truncated delta matches any message, so that case checks only the failure and the absent
  // output.
  const Case cases[] = {
      {"checksum differs", delta, std::string(64, '0'), new_text.size(),
       "Checksum mismatch after delta apply: expected " + std::string(64, '0') + ", got " + good},
      {"upper-case checksum", delta, "ABC", new_text.size(), "Checksum mismatch after delta apply"},
      {"shorter than announced", delta, good, new_text.size() + 1,
       "delta output size mismatch: expected " + std::to_string(new_text.size() + 1) +
           " bytes, got " + std::to_string(new_text.size())},
      {"longer than announced", delta, good, new_text.size() - 1,
       "Failed to apply delta to " + (dir / "old").string()},
      {"not a delta", "garbage", good, new_text.size(),
       "Failed to apply delta to " + (dir / "old").string()},
      {"cut short", delta.substr(0, delta.size() / 2), good, new_text.size(), ""},
      {"output over the limit", delta, good, kDeltaSideLimit + 1,
       "delta output would be 268435457 bytes, over the 268435456 byte limit"},
  };
  for (const Case& c : cases) {
    Result<void> r =
        verify_delta_output(dir / "old", bytes_of(c.delta), dir / "out", c.checksum, c.size);
    // Must stop the test on a success, since the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
  }
}

TEST(DeltaOutput, OldFileLimitAndMissingOldFile) {
  testkit::TempDir dir;
  {
    // A sparse file one byte over the limit: refused before it is read.
    std::ofstream big(dir / "big", std::ios::binary);
  }
  // resize_file needs an existing file, so the stream above creates it and closes at the end of
  // its block.
  fs::resize_file(dir / "big", kDeltaSideLimit + 1);
  // The empty delta and the checksum "x" are placeholders: the exact message expected below is the
  // one about the base's size.
  Result<void> r = verify_delta_output(dir / "big", {}, dir / "out", "x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "delta base " + (dir / "big").string() +
                                   " is 268435457 bytes, over the 268435456 byte limit");
  Result<void> missing = verify_delta_output(dir / "none", {}, dir / "out", "x", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to stat old file: " + (dir / "none").string());
}

}  // namespace
}  // namespace tarnbeck::transfer
