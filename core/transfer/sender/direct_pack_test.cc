/*
 * Exercises direct packing on two levels: the planning functions with made-up file lists, and the
 * reader with real files in a temporary directory. The fixture writes small files, runs a read
 * through the chunk and checksum channels, and collects the packs before the checksum result,
 * which is the order the production receiver relies on as well. Expected pack counts and entry
 * lists follow from the packing rule in direct_pack.h, so a change to that rule has to be worked
 * through the numbers here. Reading a pack again is compared with what the reader first gave.
 */
#include "core/transfer/sender/direct_pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/disk_reader.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kDirectPackMiB = 1024 * 1024;

std::vector<SourceFile> sized(std::initializer_list<std::uint64_t> sizes) {
  std::vector<SourceFile> out;
  // The path and the bundle name share one number because a braced initializer evaluates its parts
  // from left to right: |i| is read for the path first and raised after the name. With a plain
  // call's parentheses that order would not be guaranteed.
  int i = 0;
  for (auto s : sizes)
    out.push_back(SourceFile{"/src/" + std::to_string(i), "F/" + std::to_string(i++), s});
  return out;
}

// Gives all entries the same source path, which works because the planner opens no file. Only the
// bundle names and sizes count towards a pack.
std::vector<SourceFile> repeated(std::size_t n, std::uint64_t size) {
  std::vector<SourceFile> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(SourceFile{"/src/f", "F/" + std::to_string(i), size});
  return out;
}

TEST(PlanDirectPackTest, EligibilityAndPackCounts) {
  // Counts to check by hand: with 2 MiB chunks the first two 1 MiB files fill a pack exactly and
  // the third opens another, so 2. The 2000 empty files split by entry count into 1024 and 976. A
  // 4 MiB file between two of 10 bytes shares with neither neighbour, so 3; one byte more makes
  // the whole list ineligible, with a count of 0.
  struct Case {
    const char* what;
    std::vector<SourceFile> files;
    std::uint64_t chunk;
    DirectPackPlan expected;
  } cases[] = {
      {"three 1 MiB files in 4 MiB",
       sized({kDirectPackMiB, kDirectPackMiB, kDirectPackMiB}),
       4 * kDirectPackMiB,
       {true, 1}},
      {"three 1 MiB files in 2 MiB",
       sized({kDirectPackMiB, kDirectPackMiB, kDirectPackMiB}),
       2 * kDirectPackMiB,
       {true, 2}},
      {"2000 empty files", repeated(2000, 0), 4 * kDirectPackMiB, {true, 2}},
      {"1025 one-byte files", repeated(1025, 1), 4 * kDirectPackMiB, {true, 2}},
      {"a full-size file between two small",
       sized({10, 4 * kDirectPackMiB, 10}),
       4 * kDirectPackMiB,
       {true, 3}},
      {"one file over the chunk size",
       sized({10, 4 * kDirectPackMiB + 1, 10}),
       4 * kDirectPackMiB,
       {false, 0}},
      {"empty list", {}, 4 * kDirectPackMiB, {false, 0}},
      {"chunk size 0", sized({0}), 0, {false, 0}},
      {"only empty files", repeated(3, 0), 1, {true, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_direct_pack(c.files, c.chunk), c.expected) << c.what;

  // The name alone is as long as the manifest limit, so the JSON around it pushes a manifest with
  // this single entry over 1 MiB. Closing the current pack cannot help here, hence the list is not
  // eligible.
  std::vector<SourceFile> long_name = {
      SourceFile{"/x", std::string(kMaxPackManifestBytes, 'n'), 1}};
  EXPECT_FALSE(plan_direct_pack(long_name, 4 * kDirectPackMiB).eligible);
  // Manifests near the limit close packs early: 600 KiB names fit one per pack.
  std::vector<SourceFile> wide = {SourceFile{"/x", std::string(600 * 1024, 'a'), 1},
                                  SourceFile{"/y", std::string(600 * 1024, 'b'), 1}};
  EXPECT_EQ(plan_direct_pack(wide, 4 * kDirectPackMiB), (DirectPackPlan{true, 2}));
}

TEST(PackManifestFitsTest, CountsTheWholeArray) {
  // Two names of 614,400 bytes come to 1,228,800, over the limit of 1,048,576, although each would
  // fit alone. The short name shows that the existing entry by itself leaves room.
  std::vector<BundleEntry> entries = {{std::string(600 * 1024, 'a'), 1}};
  EXPECT_FALSE(pack_manifest_fits(entries, BundleEntry{std::string(600 * 1024, 'b'), 1}).value());
  EXPECT_TRUE(pack_manifest_fits(entries, BundleEntry{"short", 1}).value());
}

class DirectPackReaderTest : public ::testing::Test {
 protected:
  SourceFile make(const std::string& name, std::string_view content) {
    // The temporary stream is destroyed at the end of this statement, so the content is written
    // out and the file closed before the path is handed to a reader.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return SourceFile{dir_ / name, "F/" + name, content.size()};
  }

  // What one read delivered. |checksum| is empty when its channel closed without a result, which
  // differs from a result that holds an error.
  struct Out {
    std::vector<ReadChunk> packs;
    std::optional<ChecksumResult> checksum;
  };
  Out run(std::vector<SourceFile> files, std::uint64_t chunk_size) {
    // The packs are drained before the checksum is asked for: the reader hands packs over with a
    // blocking send, so a receiver that waited for the checksum first could leave it stuck.
    // |threads| lives until the return, which keeps the reader running meanwhile.
    auto [tx, rx] = make_chunk_channel(2);
    auto [sum_tx, sum_rx] = make_checksum_channel();
    ThreadGroup threads =
        start_full_read(std::move(files), 5, 1, chunk_size, true, std::move(tx), std::move(sum_tx));
    Out out;
    while (auto c = rx.receive_blocking()) out.packs.push_back(std::move(*c));
    out.checksum = sum_rx.receive_blocking();
    return out;
  }

  testkit::TempDir dir_;
};

TEST_F(DirectPackReaderTest, PacksWholeFilesWithManifestsAndThePlainChecksum) {
  // The first 1024 files close pack 0 by entry count, far below the 16 KiB of data allowed. Pack 1
  // then holds f1024 ('k', as 1024 % 26 is 10), the empty file and "tail": 11 bytes and three
  // entries. The indexes start at 5 because run() passes that as the first index.
  std::vector<SourceFile> files;
  std::string all;
  for (int i = 0; i < 1025; ++i) {
    std::string content(1, static_cast<char>('a' + i % 26));
    files.push_back(make("f" + std::to_string(i), content));
    all += content;
  }
  files.push_back(make("empty", ""));
  files.push_back(make("tail", "0123456789"));
  all += "0123456789";
  // 1024 one-byte files, then the last one-byte file + empty + "tail" (11 bytes) fill 12 of 16.
  auto out = run(files, 16 * 1024);
  ASSERT_TRUE(out.checksum && *out.checksum) << out.checksum->error().message;
  EXPECT_EQ(**out.checksum, compute_checksum(std::string_view(all)));
  ASSERT_EQ(out.packs.size(), 2u);
  EXPECT_EQ(out.packs[0].index, 5u);
  EXPECT_EQ(out.packs[1].index, 6u);
  EXPECT_EQ(out.packs[0].data.size(), 1024u);
  auto entries = read_bundle_entries(*out.packs[1].manifest);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<BundleEntry>{{"F/f1024", 1}, {"F/empty", 0}, {"F/tail", 10}}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.packs[1].data.data()),
                        out.packs[1].data.size()),
            all.substr(1024));
  // The pack holds only 11 bytes, yet its buffer has to offer the full chunk size plus the spare
  // capacity.
  EXPECT_GE(out.packs[1].data.capacity(), 16u * 1024 + kChunkSpareCapacity);
}

TEST_F(DirectPackReaderTest, PacksReuseThePoolsBuffersAndCarryOnlyTheirOwnBytes) {
  // No two neighbours fit one pack of 8 bytes, and sizes fall: a reused buffer that kept bytes
  // of the pack before would show them.
  const std::size_t sizes[] = {8, 7, 6, 5, 8, 7};
  std::vector<SourceFile> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    files.push_back(make("f" + std::to_string(i), contents.back()));
  }
  auto buffers = ChunkBufferPool::create(8, 2);
  auto [tx, rx] = make_chunk_channel(1);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  ThreadGroup threads =
      start_direct_pack_reader(files, 0, 8, std::move(tx), std::move(sum_tx), buffers);
  std::vector<std::string> seen;
  // Addresses are kept only to be compared. They are not read through later, since the buffers
  // have gone back to the pool by then.
  std::vector<const std::uint8_t*> memory;
  while (auto c = rx.receive_blocking()) {
    seen.emplace_back(reinterpret_cast<const char*>(c->data.data()), c->data.size());
    memory.push_back(c->data.data());
  }  // each pack's buffer goes back to the pool here
  auto checksum = sum_rx.receive_blocking();
  ASSERT_TRUE(checksum && *checksum) << checksum->error().message;
  EXPECT_EQ(seen, contents);  // each file fills its own pack of 8 bytes
  EXPECT_LE(std::set<const std::uint8_t*>(memory.begin(), memory.end()).size(), 2u);
}

// A data-channel connection that lost its stream reads its packs again, one by one: each has the
// files and the entry list the reader gave it; a file that changed since is refused.
TEST_F(DirectPackReaderTest, EveryPackReadsAgainAsTheReaderGaveIt) {
  // Packs of 8 bytes: one closed when the next file does not fit, one exactly full, files of
  // size 0 inside and at the end.
  std::vector<SourceFile> files = {make("a", "aaa"),   make("b", "bbbb"), make("e", ""),
                                   make("c", "ccccc"), make("d", "ddd"),  make("f", "ffffff"),
                                   make("z", "")};
  // The packs work out as a + b + e (3 + 4 + 0 = 7 bytes, c does not fit), c + d (5 + 3 = 8,
  // closed at once) and f + z (6 + 0).
  auto [tx, rx] = make_chunk_channel(2);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  ThreadGroup threads = start_direct_pack_reader(files, 0, 8, std::move(tx), std::move(sum_tx));
  std::vector<ReadChunk> packs;
  while (auto c = rx.receive_blocking()) packs.push_back(std::move(*c));
  ASSERT_TRUE(*sum_rx.receive_blocking());
  ASSERT_EQ(packs.size(), 3u);
  for (const ReadChunk& pack : packs) {
    SCOPED_TRACE(pack.index);
    // The buffer offered for reuse is made for 2 bytes, fewer than any of these packs holds.
    auto again = read_pack_again(files, 8, pack.index, ChunkBuffer(2));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->index, pack.index);
    EXPECT_EQ(again->manifest, pack.manifest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again->data.data()), again->data.size()),
              std::string(reinterpret_cast<const char*>(pack.data.data()), pack.data.size()));
  }
  auto past = read_pack_again(files, 8, 3, ChunkBuffer());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "[DirectPack] there is no pack 3");
  // Adds a fourth byte to "d" while |files| still lists 3, so pack 1, which holds "c" and "d", is
  // refused when read again.
  std::ofstream(dir_ / "d", std::ios::binary) << "dddd";
  auto changed = read_pack_again(files, 8, 1, ChunkBuffer());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "[DirectPack] file changed during transfer: " +
                                         (dir_ / "d").string() + " (expected 3 bytes, read more)");
}

TEST_F(DirectPackReaderTest, OversizedFileFailsAfterThePacksBeforeIt) {
  auto out = run({make("a", "aaaa"), make("b", "bbbb"), make("big", "0123456789")}, 8);
  ASSERT_EQ(out.packs.size(), 1u);  // "aaaabbbb" filled its pack exactly
  ASSERT_FALSE(*out.checksum);
  EXPECT_EQ(out.checksum->error().message,
            "File " + (dir_ / "big").string() + " is larger than DirectPack chunk size");
}

TEST_F(DirectPackReaderTest, ChangedFilesAreRefused) {
  SourceFile grown = make("g", "abc");
  // Both cases change the listed size instead of the file: 2 for three bytes on disk is a file
  // that grew, 5 further down is one that shrank. The grown file must be noticed before its pack
  // is sent, so no pack arrives.
  grown.size = 2;  // the file holds more than listed
  auto out = run({grown}, 8);
  EXPECT_TRUE(out.packs.empty());
  EXPECT_EQ(out.checksum->error().message,
            "[DirectPack] file changed during transfer: " + (dir_ / "g").string() +
                " (expected 2 bytes, read more)");
  SourceFile shrunk = make("s", "abc");
  shrunk.size = 5;
  auto short_out = run({shrunk}, 8);
  EXPECT_EQ(short_out.checksum->error().message, "[DirectPack] failed to read 5 bytes from " +
                                                     (dir_ / "s").string() +
                                                     ": failed to fill whole buffer");
}

}  // namespace
}  // namespace tarnbeck::transfer
