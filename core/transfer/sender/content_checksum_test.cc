/*
 * Pins the checksum to two fixed digests and its lower-case form, then checks that verification
 * compares text exactly and that cutting the input into pieces leaves the result unchanged. The
 * piece test takes compute_checksum over the whole buffer as its reference, so it relies on the
 * fixed digests for the absolute values.
 */
#include "core/transfer/sender/content_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarnbeck::transfer {
namespace {

TEST(ContentChecksumTest, FormAndKnownValues) {
  EXPECT_EQ(empty_content_checksum(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(compute_checksum(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  for (std::size_t len : {0, 1, 1024, 1025, 300000}) {
    std::vector<std::uint8_t> data(len, 7);
    auto sum = compute_checksum(data);
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_TRUE(std::all_of(sum.begin(), sum.end(),
                            [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  }
}

TEST(ContentChecksumTest, VerificationIsExact) {
  std::vector<std::uint8_t> data = {1, 2, 3};
  std::string sum = compute_checksum(data);
  EXPECT_TRUE(verify_checksum(data, sum));
  std::string upper = sum;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_FALSE(verify_checksum(data, upper));
  EXPECT_FALSE(verify_checksum(data, " " + sum));
  EXPECT_FALSE(verify_checksum(data, "0x" + sum));
  EXPECT_TRUE(is_hex_checksum(upper));
  EXPECT_FALSE(is_hex_checksum(sum.substr(1)));
  // Dropping one digit and adding "g" keeps the length at 64, so the digit test has to refuse it.
  EXPECT_FALSE(is_hex_checksum(sum.substr(1) + "g"));
}

TEST(ContentChecksumTest, PiecesGiveTheSameChecksumAsTheWhole) {
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ContentHasher h = new_hasher();
  // 1048576 bytes are exactly 256 pieces of 4096, so no piece runs past the end.
  for (std::size_t off = 0; off < data.size(); off += 4096) {
    hasher_update(h, std::span<const std::uint8_t>(data.data() + off, 4096));
  }
  EXPECT_EQ(hasher_finish(h), compute_checksum(data));
  // Pieces on both sides of the large-piece threshold, and ones the threads split.
  std::vector<std::uint8_t> wide(5 * (1 << 20) / 2 + 5);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // A piece of exactly kLargeHashPiece still takes update, one byte more takes update_wide. With
  // 262145-byte pieces, nine go wide and the last 262140 bytes go through update, so one digest
  // mixes both paths.
  for (std::size_t piece :
       {kLargeHashPiece, kLargeHashPiece + 1, std::size_t{1} << 21, wide.size()}) {
    ContentHasher fed = new_hasher();
    for (std::size_t off = 0; off < wide.size(); off += piece) {
      hasher_update(fed, std::span<const std::uint8_t>(wide.data() + off,
                                                       std::min(piece, wide.size() - off)));
    }
    EXPECT_EQ(hasher_finish(fed), compute_checksum(wide)) << piece;
  }
  ContentHasher big;  // one piece on each side of the large-piece threshold
  big.update(std::span<const std::uint8_t>(data.data(), kLargeHashPiece));
  // Calling update directly keeps this 786432-byte piece off update_wide, which hasher_update
  // would have chosen.
  big.update(
      std::span<const std::uint8_t>(data.data() + kLargeHashPiece, data.size() - kLargeHashPiece));
  EXPECT_EQ(big.finish(), compute_checksum(data));
}

}  // namespace
}  // namespace tarnbeck::transfer
