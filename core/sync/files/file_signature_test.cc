/*
 * Checks the signature code byte for byte against the external rdiff program, which must be
 * installed for the comparison to pass. Each case writes a file, signs it both ways and compares
 * the decoded results. A second test pins the error for a missing file.
 */
#include "core/sync/files/file_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/base/base64.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rdiff program's signature of the same file with the same parameters.
std::string rdiff_signature(const fs::path& file, const fs::path& out) {
  // The options must mirror the code under test: 8192 is kSyncSignatureBlock and 8 is
  // kSyncSignatureStrongLen.
  const std::string cmd = "rdiff -H blake2 -R rollsum -b 8192 -S 8 signature '" + file.string() +
                          "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read(out);
}

TEST(FileSignatureTest, MatchesRdiffForEmptyShortAndMultiBlockFiles) {
  testkit::TempDir tmp;
  std::string varied;
  // The largest product, 199,999 * 7919 = 1,583,792,081, still fits a 32-bit int. The 200,000
  // bytes make 24 full blocks and a last one of 3,392 bytes.
  for (int i = 0; i < 200000; ++i) varied.push_back(static_cast<char>((i * 7919) >> 3));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""}, {"short", "hello"}, {"exact", std::string(8192, 'a')}, {"varied", varied}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / c.name;
    std::ofstream(file, std::ios::binary) << c.content;
    Result<std::string> sig = delta_signature_of_file(file, kSyncSignatureBlock);
    ASSERT_TRUE(sig) << sig.error().to_string();
    Result<Bytes> raw = base64_decode(*sig);
    ASSERT_TRUE(raw);
    const std::string expected = rdiff_signature(file, tmp / (std::string(c.name) + ".sig"));
    EXPECT_EQ(std::string(raw->begin(), raw->end()), expected);
    // Magic 72 73 01 37, then the block length and the strong-sum length, big-endian.
    ASSERT_GE(raw->size(), 12u);
    // The bytes 0, 0, 0x20, 0 read as 0x2000, which is 8192.
    EXPECT_EQ(Bytes(raw->begin(), raw->begin() + 12),
              (Bytes{0x72, 0x73, 0x01, 0x37, 0, 0, 0x20, 0, 0, 0, 0, 8}));
  }
}

TEST(FileSignatureTest, AMissingFileNamesThePath) {
  testkit::TempDir tmp;
  Result<std::string> sig = delta_signature_of_file(tmp / "gone", kSyncSignatureBlock);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().code, Errc::kNotFound);
  EXPECT_EQ(sig.error().message, "Failed to read file: " + (tmp / "gone").string());
}

}  // namespace
}  // namespace tarnbeck::sync
