/*
 * Checks the pack layout byte by byte, then the spool file's life, the failure texts and the sweep
 * of old run directories. The sizes are small enough to work out by hand, each entry costing 28
 * bytes on top of its content. Files go to a temporary directory, and removal is provoked by
 * letting handles leave their scope. The sweep test passes in its own "now" and sets modification
 * times against it, so its age limits are exact and do not depend on how long the test runs.
 */
#include "core/sync/shuttle/micro_pack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/base/blake3_hasher.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/sync/shuttle/content_chunker.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

const crypto::Key32 kKey = [] {
  crypto::Key32 k{};
  // Gives 1, 8, 15 and so on, so neighbouring key bytes differ.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// 64 characters, the length of a BLAKE3 hex id, but unrelated to any content.
std::string id(char c) { return std::string(64, c); }

// The id depends on the letter alone, so two entries can share an id and differ in content, as the
// duplicate case needs.
MicroPackEntry entry(char c, std::size_t n) {
  return {id(c), Bytes(n, static_cast<std::uint8_t>(c))};
}

// An entry named by its content, as the sender hands them over.
MicroPackEntry named(char c, std::size_t n) {
  Bytes b(n, static_cast<std::uint8_t>(c));
  return {chunk_id_of(b), b};
}

TEST(MicroPackTest, LaysOutSealedEntriesInHandOverOrder) {
  testkit::TempDir dir;
  std::vector<MicroPackEntry> entries;
  entries.push_back(named('b', 10));
  entries.push_back(named('a', 5));
  entries.push_back(named('c', 0));
  // Taken before the entries are moved into the build.
  const std::string b = entries[0].chunk_id, a = entries[1].chunk_id, c = entries[2].chunk_id;
  auto pack = build_micro_pack(std::move(entries), kKey);
  ASSERT_TRUE(pack) << pack.error().to_string();
  // 10 + 5 + 0 stored bytes make 15, and three times 28 adds 84, which gives 99. The slices follow
  // from lengths 38, 33 and 28, in hand-over order and not in id order; the empty chunk still
  // takes 28 bytes.
  EXPECT_EQ(pack->size, 99u);
  EXPECT_EQ(pack->stored_bytes, 15u);
  EXPECT_EQ(pack->entry_count, 3u);
  EXPECT_EQ(pack->slices.at(b), (CasPackSlice{0, 38}));
  EXPECT_EQ(pack->slices.at(a), (CasPackSlice{38, 33}));
  EXPECT_EQ(pack->slices.at(c), (CasPackSlice{71, 28}));

  // Copies for the checks below, since the pack is moved into the spool call. The permit of 99
  // equals the body size, which is just enough.
  const auto slices = pack->slices;
  const Bytes body = *pack->bytes;
  auto spooled = write_upload_spool(std::move(*pack), dir.path(), 99);
  ASSERT_TRUE(spooled) << spooled.error().to_string();
  const fs::path file = spooled->path();
  EXPECT_EQ(file.filename().string().rfind(".tmp", 0), 0u);
  // ".tmp" and six generated characters.
  EXPECT_EQ(file.filename().string().size(), 10u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto content = platform::read_file(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(spooled->pack_id(), blake3_hex(blake3(*content)));
  EXPECT_EQ(Bytes(content->begin(), content->end()), body);
  // Each slice opens back to its chunk with the pair key.
  for (const auto& [chunk, slice] : slices) {
    auto opened = crypto::open_packed_chunk(spooled->pack_id(), slices, body, kKey,
                                            std::set<std::string>{}, chunk);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->content.size(), slice.length - 28);
  }
  { SpooledMicroPack gone = std::move(*spooled); }
  // The block above moved the handle into a local whose end removed the file. The emptied handle
  // is destroyed later and does nothing.
  EXPECT_FALSE(fs::exists(file));
}

TEST(MicroPackTest, BuildAndSpoolFailures) {
  testkit::TempDir dir;
  auto empty = build_micro_pack({}, kKey);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "cannot build an empty micro-pack");

  std::vector<MicroPackEntry> dup;
  dup.push_back(entry('a', 3));
  dup.push_back(entry('a', 4));
  auto d = build_micro_pack(std::move(dup), kKey);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "duplicate chunk " + id('a') + " in micro-pack");

  std::vector<MicroPackEntry> full;
  // Content and its 28 bytes fill the limit exactly, which is allowed.
  full.push_back(entry('a', 33'554'432 - 28));
  auto f = build_micro_pack(std::move(full), kKey);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 33'554'432u);
  std::vector<MicroPackEntry> over;
  // The first entry seals to 33,554,404 bytes and the second to 29, together one byte over the
  // limit.
  over.push_back(entry('a', 33'554'432 - 56));
  over.push_back(entry('b', 1));
  auto o = build_micro_pack(std::move(over), kKey);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().to_string(), "micro-pack exceeds 33554432 bytes");

  std::vector<MicroPackEntry> one;
  one.push_back(entry('a', 10));
  auto p = build_micro_pack(std::move(one), kKey);
  ASSERT_TRUE(p);
  // The body is 10 + 28 = 38 bytes, so 37 is one short. The pack is passed as a copy so that the
  // next call can use it again.
  auto small = write_upload_spool(*p, dir.path(), 37);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), "micro-pack spool permit 37 smaller than body 38");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto missing = write_upload_spool(*p, dir / "gone", 38);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind(
                "create micro-pack upload spool in " + (dir / "gone").string(), 0),
            0u);
  LatencySamples build, spool;
  std::vector<MicroPackEntry> again;
  again.push_back(entry('a', 10));
  auto s = build_and_spool_micro_pack(std::move(again), dir.path(), 38, kKey, build, spool);
  ASSERT_TRUE(s);
  // The sample counts the 38 sealed bytes, not the 10 stored ones.
  EXPECT_EQ(build.latency_summary().total_bytes, 38u);
  EXPECT_EQ(spool.latency_summary().request_count, 1u);
}

TEST(MicroPackTest, SpoolRunDirSweepsOnlyDayOldRunDirectories) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const auto now = std::chrono::system_clock::now();
  {
    // A missing root is created; nothing to sweep, nothing logged.
    auto first = prepare_spool_run_dir(dir.path(), now);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(fs::status(dir / "sync-pack-spool").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(first->path().filename().string().rfind("run-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(first->path()));
    EXPECT_TRUE(log.matching("stale micro-pack").empty());
  }
  const fs::path root = dir / "sync-pack-spool";
  EXPECT_TRUE(fs::is_empty(root));  // the run's directory went with its handle
  // Directory times use the file clock, so the system time is converted. A negative age gives a
  // time in the future.
  const auto at = [&](std::chrono::seconds age) {
    return std::chrono::file_clock::from_sys(now - age);
  };
  struct Item {
    const char* name;
    enum { kDir, kFile, kLink } kind;
    std::chrono::seconds age;
    bool removed;
  };
  // The first and third rows sit on either side of the one-day limit. The bare "run-" shows that
  // nothing has to follow the prefix.
  const Item items[] = {
      {"run-old", Item::kDir, std::chrono::seconds(86'400), true},
      {"run-", Item::kDir, std::chrono::seconds(200'000), true},
      {"run-young", Item::kDir, std::chrono::seconds(86'399), false},
      {"run-future", Item::kDir, std::chrono::seconds(-100), false},
      {"Run-old", Item::kDir, std::chrono::seconds(200'000), false},
      {"run-file", Item::kFile, std::chrono::seconds(200'000), false},
      {"run-link", Item::kLink, std::chrono::seconds(200'000), false},
      // A name that is not valid text is passed over, whatever it begins with.
      {"run-\xff\xfe", Item::kDir, std::chrono::seconds(200'000), false},
  };
  fs::create_directories(dir / "target");
  for (const auto& it : items) {
    const fs::path p = root / it.name;
    if (it.kind == Item::kDir) {
      // The content comes first: adding to a directory updates its modification time, so the age
      // has to be set last.
      fs::create_directories(p / "inner");
      std::ofstream(p / "inner/x") << "x";
      fs::last_write_time(p, at(it.age));
    } else if (it.kind == Item::kFile) {
      std::ofstream(p) << "x";
      fs::last_write_time(p, at(it.age));
    } else {
      // The target gets the old time, so a sweep that followed the link would find a stale
      // directory and take it.
      fs::last_write_time(dir / "target", at(it.age));
      fs::create_directory_symlink(dir / "target", p);
    }
  }
  auto run = prepare_spool_run_dir(dir.path(), now);
  ASSERT_TRUE(run);
  for (const auto& it : items) {
    // symlink_status looks at the link itself, so the row for the link does not pass merely
    // because its target exists.
    EXPECT_EQ(fs::exists(fs::symlink_status(root / it.name)), !it.removed) << it.name;
  }
  EXPECT_TRUE(fs::exists(dir / "target"));
  // The two are "run-old" and "run-".
  EXPECT_EQ(log.matching("[Shuttle] removed 2 stale micro-pack upload spool(s)").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
