#include "core/base/blake3_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/blake3_derive.h"
#include "testing/temp_dir.h"

namespace tarnbeck {
namespace {

// The official test vectors use the input byte i % 251 at position i.
std::string vector_input(size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3Test, KnownVectors) {
  struct Case {
    size_t len;
    const char* hex;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blake3_hex(blake3(vector_input(c.len))), c.hex) << "length " << c.len;
  }
}

TEST(Blake3Test, DeriveKeyKnownVectors) {
  constexpr const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  const struct {
    size_t len;
    const char* hex;
  } cases[] = {
      {0, "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
  };
  for (const auto& c : cases) {
    const std::string input = vector_input(c.len);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    EXPECT_EQ(blake3_hex(blake3_derive_key(kContext, {bytes, input.size()})), c.hex)
        << "length " << c.len;
  }
}

// The wide update cuts the tree where update() does and only hashes the parts elsewhere: after
// any prefix, in pieces of any size around the chunk and subtree sizes, the digest is the same.
TEST(Blake3Test, WideUpdateEqualsTheSerialOne) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string data = vector_input(9 * kMiB + 3);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t prefixes[] = {0, 1, 1023, 1024, 1025, 2048, 4095, kMiB - 1, kMiB, 3 * kMiB + 5};
  const std::size_t pieces[] = {Blake3Hasher::kWideMin - 1,
                                Blake3Hasher::kWideMin,
                                Blake3Hasher::kWideMin + 1,
                                Blake3Hasher::kWideMin + 1024,
                                2 * kMiB,
                                4 * kMiB - 1,
                                4 * kMiB,
                                4 * kMiB + 1,
                                9 * kMiB + 3};
  for (std::size_t prefix : prefixes) {
    for (std::size_t piece : pieces) {
      for (std::size_t total : {prefix + piece, data.size()}) {
        if (total > data.size()) continue;
        Blake3Hasher serial;
        Blake3Hasher wide;
        serial.update(std::span<const std::uint8_t>(bytes, total));
        wide.update(std::span<const std::uint8_t>(bytes, prefix));
        for (std::size_t at = prefix; at < total; at += piece) {
          wide.update_wide(std::span<const std::uint8_t>(bytes + at, std::min(piece, total - at)));
        }
        ASSERT_EQ(blake3_hex(wide.finalize()), blake3_hex(serial.finalize()))
            << "prefix " << prefix << ", pieces of " << piece << ", total " << total;
        // Going on with the plain update after the wide one still agrees.
        serial.update("tail");
        wide.update("tail");
        ASSERT_EQ(blake3_hex(wide.finalize()), blake3_hex(serial.finalize()))
            << "prefix " << prefix << ", pieces of " << piece << ", total " << total;
      }
    }
  }
  EXPECT_EQ(blake3_hex(blake3(std::string_view(data).substr(0, 31744))),
            "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47");
}

// A stream cut into ranges at whole chunks: each range hashed on its own in pieces, before the
// bytes ahead of it, then taken into one hasher in order (or fed to it by update() between
// absorbed ones) gives the digest of the whole stream, and the hasher goes on from there.
TEST(Blake3Test, RangesHashedAheadAndAbsorbedInOrderEqualTheSerialHash) {
  constexpr std::size_t K = Blake3RangeHasher::kAlign;
  constexpr std::size_t M = 1024 * 1024;
  struct Case {
    std::size_t total;
    std::vector<std::size_t> cuts;  // range starts after the first, whole chunks
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {1, {}, {1}},
      {K, {}, {1, 7, K}},
      {K + 1, {K}, {1, 5, K}},
      {2 * K, {K}, {1, 2 * K}},
      {8 * K, {K, 4 * K}, {1, 3 * K, 8 * K}},
      {64 * K + 100, {3 * K, 32 * K, 64 * K}, {1, 1000, 1025, 64 * K + 100}},
      // Subtrees large enough to be hashed wide, at counters that are no power of two.
      {9 * M + 5, {3 * M + 4 * K, 3 * M + 5 * K, 7 * M}, {K + 1, 4 * M - 12, 9 * M + 5}},
      {4 * M, {2 * M}, {4 * M - 12, 4 * M}},
  };
  for (const Case& c : cases) {
    const std::string data = vector_input(c.total);
    const auto bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::vector<std::size_t> starts{0};
    starts.insert(starts.end(), c.cuts.begin(), c.cuts.end());
    for (std::size_t piece : c.pieces) {
      for (const bool alternate : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "total " << c.total << ", pieces of " << piece
                                          << (alternate ? ", every other range by update" : ""));
        // Every range is hashed first, last range first, so none sees the bytes ahead of it.
        std::vector<Blake3RangeHasher> ranges;
        for (std::size_t r = 0; r < starts.size(); ++r) ranges.emplace_back(starts[r]);
        for (std::size_t r = starts.size(); r-- > 0;) {
          const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : c.total;
          for (std::size_t at = starts[r]; at < end; at += piece) {
            ranges[r].update(std::span<const std::uint8_t>(bytes + at, std::min(piece, end - at)));
          }
          ASSERT_EQ(ranges[r].end(), end);
        }
        Blake3Hasher hasher;
        for (std::size_t r = 0; r < starts.size(); ++r) {
          if (alternate && r % 2 == 1) {
            hasher.update(
                std::span<const std::uint8_t>(bytes + starts[r], ranges[r].end() - starts[r]));
          } else {
            ranges[r].absorb_into(hasher);
          }
        }
        ASSERT_EQ(blake3_hex(hasher.finalize()), blake3_hex(blake3(data)));
        hasher.update("tail");
        EXPECT_EQ(blake3_hex(hasher.finalize()), blake3_hex(blake3(data + "tail")));
      }
    }
  }
}

TEST(Blake3Test, IncrementalEqualsOneShot) {
  auto data = vector_input(300000);
  Blake3Hasher h;
  for (size_t pos = 0; pos < data.size(); pos += 7777) {
    h.update(std::string_view(data).substr(pos, 7777));
  }
  EXPECT_EQ(h.finalize(), blake3(data));
}

TEST(Blake3Test, AgreesWithB3sum) {
  testkit::TempDir dir;
  auto file = dir / "input.bin";
  auto data = vector_input(5 * 1024 * 1024 + 13);
  std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::string cmd = "b3sum --no-names " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr) << "b3sum did not answer";
  ::pclose(p);
  EXPECT_EQ(std::string(buf).substr(0, 64), blake3_hex(blake3(data)));
}

}  // namespace
}  // namespace tarnbeck
