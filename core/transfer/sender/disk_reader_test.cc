#include "core/transfer/sender/disk_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/transfer/common/chunk_buffer_pool.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/direct_pack.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

SourceFile make_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
  return SourceFile{p, "B/" + p.filename().string(), content.size()};
}

std::string as_text(ChunkBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct ReadOutcome {
  std::vector<std::pair<std::uint32_t, std::string>> chunks;
  std::vector<std::optional<std::string>> manifests;
  std::optional<ChecksumResult> checksum;
};

// Drains a read started with |start| on this thread.
template <class Start>
ReadOutcome run_read(std::size_t channel_capacity, Start start) {
  auto [chunk_tx, chunk_rx] = make_chunk_channel(channel_capacity);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  ThreadGroup threads = start(std::move(chunk_tx), std::move(sum_tx));
  ReadOutcome out;
  while (auto c = chunk_rx.receive_blocking()) {
    out.chunks.emplace_back(c->index, as_text(c->data));
    out.manifests.push_back(c->manifest);
  }
  out.checksum = sum_rx.receive_blocking();
  return out;
}

ReadOutcome read_plain(std::vector<SourceFile> files, std::uint64_t chunk_size,
                       std::uint32_t resume = 0, std::optional<std::string> cached = std::nullopt) {
  return run_read(4, [&](ChunkSender tx, ChecksumSender sum) {
    DiskReadRequest req{std::move(files), resume, resume, std::move(cached), 2,
                        chunk_size,       false,  nullptr};
    return start_disk_reader(std::move(req), std::move(tx), std::move(sum));
  });
}

std::string b3sum_of_files(const std::vector<fs::path>& paths) {
  if (!fs::exists("/usr/bin/b3sum")) {  // the setup script installs it; fall back to our own
    std::string all;
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      all += std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return compute_checksum(std::string_view(all));
  }
  testkit::TempDir out;
  std::string cmd = "cat";
  for (const auto& p : paths) cmd += " '" + p.string() + "'";
  cmd += " | /usr/bin/b3sum --no-names > '" + (out / "sum").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out / "sum");
  std::string sum;
  in >> sum;
  return sum;
}

TEST(PlanBundleChunksTest, SegmentsFollowTheStream) {
  std::vector<SourceFile> files = {{"/a", "B/a", 3}, {"/empty", "B/e", 0}, {"/b", "B/b", 5}};
  auto plans = plan_bundle_chunks(files, 4, 0);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0], (ChunkPlan{{{"/a", 0, 3}, {"/b", 0, 1}}, 4, 0}));
  EXPECT_EQ((*plans)[1], (ChunkPlan{{{"/b", 1, 4}}, 4, 1}));
  auto empty = plan_bundle_chunks({{"/e", "B/e", 0}}, 4, 7);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::vector<ChunkPlan>{ChunkPlan{{}, 0, 7}}));
  EXPECT_EQ(plan_bundle_chunks({{"/a", "B/a", 3}}, 4, UINT32_MAX).error().message,
            "chunk index overflow");
  auto last = plan_bundle_chunks({{"/a", "B/a", 8}}, 4, UINT32_MAX - 1);
  ASSERT_FALSE(last);
  auto zero_size = plan_bundle_chunks({{"/a", "B/a", 2}}, 0, 0);
  ASSERT_TRUE(zero_size);
  EXPECT_EQ(zero_size->size(), 2u);
}

// A data-channel connection that lost its stream reads its chunks again, one by one: each comes
// out as the reader gave it, in a reused buffer where that has room, and a file that is no
// longer the listed one is refused.
TEST(ReadChunkAgainTest, EveryChunkComesOutAsTheReaderGaveIt) {
  testkit::TempDir dir;
  std::vector<SourceFile> files = {make_file(dir / "a", "abc"), make_file(dir / "e", ""),
                                   make_file(dir / "b", "defgh"), make_file(dir / "c", "ijklmno")};
  const ReadOutcome read = read_plain(files, 4);
  ASSERT_EQ(read.chunks.size(), 4u);
  ChunkBuffer spare;
  for (const auto& [index, text] : read.chunks) {
    SCOPED_TRACE(index);
    // Into a new buffer, and into the one read before.
    for (bool reuse : {false, true}) {
      ChunkBuffer given = reuse ? std::move(spare) : ChunkBuffer();
      const std::uint8_t* memory = given.data();
      auto again = read_chunk_again(files, 4, index, std::move(given));
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(as_text(*again), text);
      if (reuse) {
        EXPECT_EQ(again->data(), memory);
      }
      spare = std::move(*again);
    }
  }
  auto single_empty = read_chunk_again({make_file(dir / "z", "")}, 4, 0, ChunkBuffer());
  ASSERT_TRUE(single_empty);
  EXPECT_EQ(single_empty->size(), 0u);

  auto past = read_chunk_again(files, 4, 4, ChunkBuffer());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message,
            "[DiskReader] chunk 4 is past the end of the stream (4 chunks, 15 bytes)");
  std::ofstream(dir / "c", std::ios::binary) << "ijk";  // shorter than listed now
  auto changed = read_chunk_again(files, 4, 3, ChunkBuffer());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "[DiskReader] file changed during transfer: " + (dir / "c").string() +
                " (expected 3 bytes from offset 4, read 0)");
  EXPECT_TRUE(read_chunk_again(files, 4, 1, ChunkBuffer()));  // the chunks before it still read
}

TEST(DiskReaderTest, BundleChecksumEqualsB3sumOfTheConcatenationInEveryLayout) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", "abc");
  SourceFile b = make_file(dir / "b", "defgh");
  const std::string expected = b3sum_of_files({dir / "a", dir / "b"});

  auto plain = read_plain({a, b}, 4);
  ASSERT_TRUE(plain.checksum && *plain.checksum);
  EXPECT_EQ(**plain.checksum, expected);
  EXPECT_EQ(plain.chunks,
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "abcd"}, {1, "efgh"}}));

  auto packed = run_read(4, [&](ChunkSender tx, ChecksumSender sum) {
    return start_full_read({a, b}, 0, 2, 8, true, std::move(tx), std::move(sum));
  });
  ASSERT_TRUE(packed.checksum && *packed.checksum);
  EXPECT_EQ(**packed.checksum, expected);
  ASSERT_EQ(packed.chunks.size(), 1u);
  EXPECT_EQ(packed.chunks[0].second, "abcdefgh");
  EXPECT_EQ(packed.manifests[0], R"([{"path":"B/a","size":3},{"path":"B/b","size":5}])");

  auto hashed = run_read(1, [&](ChunkSender tx, ChecksumSender sum) {
    tx.close();
    return start_plaintext_hasher({a, b}, std::move(sum));
  });
  EXPECT_EQ(**hashed.checksum, expected);
}

TEST(DiskReaderTest, LargeBundleMatchesB3sum) {
  testkit::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  SourceFile a = make_file(dir / "a", big.substr(0, 1024 * 1024 + 5));
  SourceFile b = make_file(dir / "b", big.substr(1024 * 1024 + 5));
  auto out = read_plain({a, b}, 2 * 1024 * 1024 + 3);
  ASSERT_TRUE(out.checksum && *out.checksum) << out.checksum->error().message;
  EXPECT_EQ(**out.checksum, b3sum_of_files({dir / "a", dir / "b"}));
  std::string joined;
  for (auto& [i, s] : out.chunks) joined += s;
  EXPECT_EQ(joined, big);

  // The hasher and direct packing hash their large reads on several threads: the same digest.
  auto hashed = run_read(1, [&](ChunkSender tx, ChecksumSender sum) {
    tx.close();
    return start_plaintext_hasher({a, b}, std::move(sum));
  });
  ASSERT_TRUE(hashed.checksum && *hashed.checksum);
  EXPECT_EQ(**hashed.checksum, **out.checksum);
  auto packed = run_read(4, [&](ChunkSender tx, ChecksumSender sum) {
    return start_full_read({a, b}, 0, 2, 4 * 1024 * 1024, true, std::move(tx), std::move(sum));
  });
  ASSERT_TRUE(packed.checksum && *packed.checksum);
  EXPECT_EQ(**packed.checksum, **out.checksum);
}

TEST(DiskReaderTest, EmptyFilesAreNeverOpenedInBundles) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", "abc");
  SourceFile b = make_file(dir / "b", "de");
  SourceFile ghost{dir / "missing", "B/missing", 0};  // opening it would fail
  auto out = read_plain({a, ghost, b}, 4);
  ASSERT_TRUE(out.checksum && *out.checksum) << out.checksum->error().message;
  EXPECT_EQ(**out.checksum, compute_checksum(std::string_view("abcde")));
}

TEST(DiskReaderTest, SingleEmptyFileAndEmptyList) {
  testkit::TempDir dir;
  SourceFile e = make_file(dir / "e", "");
  auto out = read_plain({e}, 4);
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_EQ(**out.checksum, empty_content_checksum());
  auto none = read_plain({}, 4);
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_EQ(**none.checksum, empty_content_checksum());
  SourceFile ghost{dir / "missing", "B/missing", 0};
  auto opened = read_plain({ghost}, 4);  // a single file is always opened
  ASSERT_FALSE(*opened.checksum);
  EXPECT_EQ(opened.checksum->error().message.rfind("[DiskReader] Failed to open ", 0), 0u);
}

TEST(DiskReaderTest, ResumeRules) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", "abcdefghij");  // 3 chunks of 4
  SourceFile b = make_file(dir / "b", "klm");
  const std::string cached(64, 'c');

  auto from1 = read_plain({a}, 4, 1, cached);
  EXPECT_EQ(from1.chunks,
            (std::vector<std::pair<std::uint32_t, std::string>>{{1, "efgh"}, {2, "ij"}}));
  EXPECT_EQ(**from1.checksum, cached);

  auto bundle_from2 = read_plain({a, b}, 4, 2, cached);  // stream "abcdefghijklm": 4 chunks
  EXPECT_EQ(bundle_from2.chunks,
            (std::vector<std::pair<std::uint32_t, std::string>>{{2, "ijkl"}, {3, "m"}}));

  SourceFile gone{dir / "gone", "B/gone", 10};
  auto at_end = read_plain({gone}, 4, 3, cached);  // nothing to read: the file is not opened
  EXPECT_TRUE(at_end.chunks.empty());
  EXPECT_EQ(**at_end.checksum, cached);

  auto past = read_plain({a}, 4, 4, cached);
  EXPECT_EQ(past.checksum->error().message,
            "[DiskReader] resume chunk 4 is past the end of the stream (3 chunks, 10 bytes)");

  auto uncached = read_plain({a}, 4, 1);
  EXPECT_EQ(uncached.checksum->error().message,
            "resume seek requested without a cached full-stream hash");
  EXPECT_TRUE(uncached.chunks.empty());

  auto packed = run_read(4, [&](ChunkSender tx, ChecksumSender sum) {
    DiskReadRequest req{{a}, 1, 1, cached, 2, 4, true, nullptr};
    return start_disk_reader(std::move(req), std::move(tx), std::move(sum));
  });
  EXPECT_EQ(packed.checksum->error().message,
            "DirectPack resume seek is not supported; use the full-read path");
}

// Starts a read of |files| paced by a one-chunk channel, takes one chunk, runs |change| while the
// readers are still short of the end of the files, then drains.
template <class Change>
ReadOutcome read_with_change(std::vector<SourceFile> files, Change change) {
  auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  DiskReadRequest req{std::move(files), 0, 0, std::nullopt, 1, 4, false, nullptr};
  ThreadGroup threads = start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
  ReadOutcome out;
  auto first = chunk_rx.receive_blocking();
  EXPECT_TRUE(first);
  out.chunks.emplace_back(first->index, as_text(first->data));
  change();
  while (auto c = chunk_rx.receive_blocking()) out.chunks.emplace_back(c->index, as_text(c->data));
  out.checksum = sum_rx.receive_blocking();
  return out;
}

TEST(DiskReaderTest, AFileThatGrowsWhileReadIsSentThenRefused) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", std::string(400, 'x'));
  auto out = read_with_change({a}, [&] { std::ofstream(dir / "a", std::ios::app) << "y"; });
  ASSERT_EQ(out.chunks.size(), 101u);
  EXPECT_EQ(out.chunks.back().second, "y");
  ASSERT_TRUE(out.checksum);
  ASSERT_FALSE(*out.checksum);
  EXPECT_EQ(out.checksum->error().message,
            "[DiskReader] file changed during transfer: " + (dir / "a").string() +
                " (expected 400 bytes from offset 0, read 401)");
}

TEST(DiskReaderTest, ASameSizeRewriteWhileReadIsRefused) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", std::string(400, 'x'));
  SourceFile b = make_file(dir / "b", std::string(400, 'x'));
  // The readers run at most a few queued chunks ahead of the one-chunk channel, so byte 399 of
  // the file being read is still unread when it is rewritten.
  auto rewrite = [](const fs::path& p) {
    {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(399);
      f << 'z';
    }
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
  };
  auto single = read_with_change({a}, [&] { rewrite(dir / "a"); });
  ASSERT_FALSE(*single.checksum);
  EXPECT_EQ(single.checksum->error().message,
            "[DiskReader] file changed during transfer: " + (dir / "a").string() +
                " (modified while it was read)");

  SourceFile c = make_file(dir / "c", std::string(400, 'x'));
  auto bundle = read_with_change({b, c}, [&] { rewrite(dir / "b"); });
  ASSERT_FALSE(*bundle.checksum);
  EXPECT_EQ(bundle.checksum->error().message,
            "[ChunkedReader] file changed during transfer: " + (dir / "b").string() +
                " (modified while it was read)");
}

TEST(DiskReaderTest, DroppingTheChunkReceiverStopsTheReadWithoutAResult) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", std::string(4000, 'x'));
  SourceFile b = make_file(dir / "b", std::string(4000, 'y'));
  for (auto files : {std::vector<SourceFile>{a}, std::vector<SourceFile>{a, b}}) {
    auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
    auto [sum_tx, sum_rx] = make_checksum_channel();
    DiskReadRequest req{files, 0, 0, std::nullopt, 1, 4, false, nullptr};
    ThreadGroup threads = start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
    ASSERT_TRUE(chunk_rx.receive_blocking());
    chunk_rx.close();
    EXPECT_FALSE(sum_rx.receive_blocking());
  }
}

// Waits (with a generous bound) until no thread of any group runs.
bool every_thread_ended() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ThreadGroup::live() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The owner of a read (a send) dropped half-way, its reader threads first and its channel ends
// after them: the group's own stop must end every wait, so that no thread is left running on the
// source files once the group is gone, even while the chunk it handed on is still held (and
// with it the last free buffer of the read's pool).
TEST(DiskReaderTest, DroppingTheReadersHalfWayLeavesNoThreadRunning) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", std::string(4000, 'x'));
  SourceFile b = make_file(dir / "b", std::string(4000, 'y'));
  SourceFile c = make_file(dir / "c", std::string(4000, 'z'));
  // Each case leaves its reader waiting to hand over more than the one-chunk channel holds, or
  // for a buffer of a pool of one.
  struct Case {
    const char* name;
    std::vector<SourceFile> files;
    bool direct_pack;
    std::uint64_t chunk_size;
    bool pool;
  };
  const Case cases[] = {
      {"one file", {a}, false, 4, false},
      {"two files", {a, b}, false, 4, false},
      {"direct pack", {a, b, c}, true, 4096, false},
      {"one file waiting for a buffer", {a}, false, 4, true},
      {"two files waiting for a buffer", {a, b}, false, 4, true},
      {"direct pack waiting for a buffer", {a, b, c}, true, 4096, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
    auto [sum_tx, sum_rx] = make_checksum_channel();
    std::optional<ReadChunk> held;
    {
      auto pool = t.pool ? ChunkBufferPool::create(t.chunk_size, 1) : nullptr;
      DiskReadRequest req{t.files, 0, 0, std::nullopt, 1, t.chunk_size, t.direct_pack, pool};
      ThreadGroup threads =
          start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
      held = chunk_rx.receive_blocking();
      ASSERT_TRUE(held);
      EXPECT_GE(ThreadGroup::live(), 1u);
    }
    EXPECT_TRUE(every_thread_ended());
    held.reset();
  }
  auto [sum_tx, sum_rx] = make_checksum_channel();
  { ThreadGroup hasher = start_plaintext_hasher({a, b}, std::move(sum_tx)); }
  EXPECT_TRUE(every_thread_ended());
}

TEST(ReadSmallSourceTest, ReadsExactlyAndRefusesChangedFiles) {
  testkit::TempDir dir;
  SourceFile a = make_file(dir / "a", "hello");
  auto ok_read = read_small_source(a);
  ASSERT_TRUE(ok_read);
  EXPECT_EQ(as_text(*ok_read), "hello");
  SourceFile longer = a;
  longer.size = 4;  // the file is longer than listed: never sent cut short
  auto grew = read_small_source(longer);
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().message, "file changed during transfer: " + (dir / "a").string() +
                                      " (expected 4 bytes, read more)");
  SourceFile shorter = a;
  shorter.size = 6;
  EXPECT_EQ(read_small_source(shorter).error().message,
            "Failed to read: failed to fill whole buffer");
  SourceFile empty = make_file(dir / "e", "");
  auto e = read_small_source(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

}  // namespace
}  // namespace tarnbeck::transfer

namespace tarnbeck::transfer {
namespace {

TEST(ChunkBufferTest, ReusedMemoryComesBackZeroed) {
  for (int round = 0; round < 3; ++round) {
    ChunkBuffer b(1000);
    ASSERT_GE(b.capacity(), 1000u + kChunkSpareCapacity);
    for (std::size_t i = 0; i < b.capacity(); ++i) ASSERT_EQ(b.data()[i], 0) << "round " << round;
    std::memset(b.room().data(), 0xAB, b.capacity());
    b.resize(1000);
    ChunkBuffer moved = std::move(b);
    EXPECT_EQ(moved.size(), 1000u);
    EXPECT_EQ(b.size(), 0u);
  }
}

// A streamed read of one file (its chunks handed on as soon as they have a buffer, filled while
// they move) until the chunk channel ends; each chunk's text is taken once its reader has it,
// or up to where its reader stopped. |on_chunk| runs on each chunk first (index, chunk).
template <class OnChunk>
ReadOutcome read_streamed(std::vector<SourceFile> files, std::uint64_t chunk_size,
                          std::shared_ptr<ChunkBufferPool> pool, OnChunk on_chunk) {
  auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  DiskReadRequest req{std::move(files), 0, 0, std::nullopt, 1, chunk_size, false, std::move(pool)};
  req.stream_chunks = true;
  ThreadGroup threads = start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
  ReadOutcome out;
  while (auto c = chunk_rx.receive_blocking()) {
    if (!on_chunk(c->index, c->data)) continue;
    std::size_t have = c->data.size();
    while (have > 0 && !c->data.wait_filled(have)) --have;
    out.chunks.emplace_back(c->index,
                            std::string(reinterpret_cast<const char*>(c->data.data()), have));
  }
  out.checksum = sum_rx.receive_blocking();
  return out;
}

std::string random_text(std::size_t n) {
  std::string text(n, '\0');
  std::uint32_t x = 12345;
  for (char& ch : text) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return text;
}

// Streamed or not, with a pool of buffers or without, a file's chunks carry the same bytes and
// the stream the same checksum (the reader hashes as it fills); a resumed read sends the
// cached checksum.
TEST(DiskReaderTest, StreamedChunksGiveTheSameChunksAndChecksum) {
  testkit::TempDir dir;
  const std::string text = random_text(9 * 1024 * 1024 + 123);  // pieces of 4 MiB and a tail
  SourceFile a = make_file(dir / "a", text);
  constexpr std::uint64_t kChunk = 5 * 1024 * 1024 + 7;
  ReadOutcome whole = read_plain({a}, kChunk);
  ASSERT_TRUE(whole.checksum && *whole.checksum);
  EXPECT_EQ(**whole.checksum, b3sum_of_files({dir / "a"}));
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "fresh buffers");
    auto pool = pooled ? ChunkBufferPool::create(kChunk, 1) : nullptr;
    testkit::LogCapture log;
    ReadOutcome streamed =
        read_streamed({a}, kChunk, pool, [](std::uint32_t, ChunkBuffer&) { return true; });
    EXPECT_EQ(streamed.chunks, whole.chunks);
    // Each chunk logs its line as the plain loop's do.
    EXPECT_EQ(log.matching("[DiskReader] chunk 0 (5 MB)").size(), 1u);
    EXPECT_EQ(log.matching("[DiskReader] chunk 1 (4 MB)").size(), 1u);
    ASSERT_TRUE(streamed.checksum && *streamed.checksum);
    EXPECT_EQ(**streamed.checksum, **whole.checksum);
  }
  auto [chunk_tx, chunk_rx] = make_chunk_channel(4);
  auto [sum_tx, sum_rx] = make_checksum_channel();
  DiskReadRequest req{{a}, 1, 1, std::string("cached"), 1, kChunk, false, nullptr};
  req.stream_chunks = true;
  ThreadGroup threads = start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
  std::vector<std::uint32_t> indexes;
  while (auto c = chunk_rx.receive_blocking()) {
    ASSERT_TRUE(c->data.wait_filled(c->data.size()));
    EXPECT_EQ(as_text(c->data), text.substr(c->index * kChunk, kChunk));
    indexes.push_back(c->index);
  }
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{1}));
  auto cached = sum_rx.receive_blocking();
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, "cached");
}

// A plain read into a pool of one buffer ends once its last chunk is out, while that chunk
// holds the buffer (as a stream does that sends nothing before the end of the chunks); a file
// that grew is still refused.
TEST(DiskReaderTest, APooledReadEndsWhileItsLastChunkIsHeld) {
  testkit::TempDir dir;
  constexpr std::uint64_t kChunk = 4096;
  struct Case {
    std::uint64_t listed;  // the size the read is asked for
    std::string text;      // what the file holds
    std::string error;     // the checksum's error, or empty
  };
  const std::vector<Case> cases = {
      {2 * kChunk + 100, random_text(2 * kChunk + 100), ""},
      {3 * kChunk, random_text(3 * kChunk), ""},
      {kChunk + 10, std::string(kChunk + 10, 'x') + "y",
       "[DiskReader] file changed during transfer: " + (dir / "a").string() +
           " (expected 4106 bytes from offset 0, read 4107)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    SourceFile a = make_file(dir / "a", c.text.substr(0, c.listed));
    if (c.text.size() > c.listed)
      std::ofstream(dir / "a", std::ios::app) << c.text.substr(c.listed);
    const std::uint64_t last = (c.listed + kChunk - 1) / kChunk - 1;
    auto [chunk_tx, chunk_rx] = make_chunk_channel(1);
    auto [sum_tx, sum_rx] = make_checksum_channel();
    DiskReadRequest req{{a}, 0,      0,     std::nullopt,
                        1,   kChunk, false, ChunkBufferPool::create(kChunk, 1)};
    ThreadGroup threads = start_disk_reader(std::move(req), std::move(chunk_tx), std::move(sum_tx));
    std::string read;
    std::optional<ReadChunk> held;
    while (auto chunk = chunk_rx.receive_blocking()) {
      read += as_text(chunk->data);
      if (chunk->index == last) {
        held = std::move(chunk);
        break;
      }
    }
    EXPECT_EQ(read, c.text);
    auto sum = std::async(std::launch::async,
                          [rx = std::move(sum_rx)]() mutable { return rx.receive_blocking(); });
    const bool ended = sum.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read waits for the buffer its last chunk holds";
    held.reset();
    auto result = sum.get();
    ASSERT_TRUE(result);
    if (c.error.empty()) {
      ASSERT_TRUE(*result);
      EXPECT_EQ(**result, b3sum_of_files({dir / "a"}));
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, c.error);
    }
  }
}

// A file that shrinks or grows under a streamed read is refused with the byte count read; a
// chunk the file no longer fills ends short (its reader's fill ends, so no stage waits
// forever), and bytes past the listed size are never sent. A chunk dropped before it is read
// stops the read with an error, never a checksum, and its memory stays the reader's until the
// reader is done with it.
TEST(DiskReaderTest, AStreamedReadRefusesAChangedFileAndSurvivesADroppedChunk) {
  testkit::TempDir dir;
  constexpr std::uint64_t kChunk = 4096;
  {
    SourceFile a = make_file(dir / "a", std::string(3 * kChunk, 'x'));
    // One buffer: the second chunk is read only after the first is dropped, by then shorter.
    ReadOutcome out = read_streamed({a}, kChunk, ChunkBufferPool::create(kChunk, 1),
                                    [&](std::uint32_t index, ChunkBuffer& c) {
                                      if (index == 0) {
                                        EXPECT_TRUE(c.wait_filled(c.size()));
                                        fs::resize_file(dir / "a", kChunk + 100);
                                      }
                                      return true;
                                    });
    ASSERT_EQ(out.chunks.size(), 2u);
    EXPECT_EQ(out.chunks[1].second, std::string(100, 'x'));
    ASSERT_TRUE(out.checksum);
    ASSERT_FALSE(*out.checksum);
    EXPECT_EQ(out.checksum->error().message,
              "[DiskReader] file changed during transfer: " + (dir / "a").string() +
                  " (expected 12288 bytes from offset 0, read 4196)");
  }
  {
    SourceFile b = make_file(dir / "b", std::string(2 * kChunk, 'y'));
    ReadOutcome out = read_streamed({b}, kChunk, ChunkBufferPool::create(kChunk, 1),
                                    [&](std::uint32_t index, ChunkBuffer& c) {
                                      if (index == 0) {
                                        EXPECT_TRUE(c.wait_filled(c.size()));
                                        std::ofstream(dir / "b", std::ios::app) << "zz";
                                      }
                                      return true;
                                    });
    ASSERT_EQ(out.chunks.size(), 2u);
    EXPECT_EQ(out.chunks[1].second, std::string(kChunk, 'y'));
    ASSERT_TRUE(out.checksum);
    ASSERT_FALSE(*out.checksum);
    EXPECT_EQ(out.checksum->error().message,
              "[DiskReader] file changed during transfer: " + (dir / "b").string() +
                  " (expected 8192 bytes from offset 0, read 8193)");
  }
  {
    // The source is a pipe, so the reader is still filling the first chunk when it is dropped.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
    SourceFile p{fifo, "B/fifo", 3 * kChunk};
    auto pool = ChunkBufferPool::create(kChunk, 1);
    std::promise<void> dropped;
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out << std::string(1000, 'p') << std::flush;
      // Once the first chunk is dropped half-filled, more bytes wake its reader.
      dropped.get_future().wait();
      out << std::string(1000, 'q') << std::flush;
    });
    ReadOutcome out = read_streamed({p}, kChunk, pool, [&](std::uint32_t, ChunkBuffer& c) {
      EXPECT_TRUE(c.wait_filled(1000));
      EXPECT_FALSE(c.has_filled(c.size()));
      { ChunkBuffer gone = std::move(c); }
      dropped.set_value();
      return false;
    });
    writer.join();
    EXPECT_TRUE(out.chunks.empty());
    ASSERT_TRUE(out.checksum);
    ASSERT_FALSE(*out.checksum);
    EXPECT_EQ(out.checksum->error().message,
              "[DiskReader] stopped: chunk 0 was dropped before it was read");
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
