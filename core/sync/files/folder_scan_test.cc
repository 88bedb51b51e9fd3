/*
 * Tests the sampled fingerprint, the whole-file checksum and the folder scan on real files in
 * temporary directories. Expected fingerprints are rebuilt by hand from size and content, and
 * checksums are compared with the external b3sum program, which must be installed. Scan tests
 * plant fake fingerprints in a snapshot: a fake that comes back shows the file was not read, a
 * real one shows that it was. The last test covers time conversion and candidate order without
 * touching files.
 */
#include "core/sync/files/folder_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/base/blake3_hasher.h"
#include "core/sync/files/file_checksum.h"
#include "testing/temp_dir.h"
#include "testing/threads_cannot_start.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Repeatable content that depends on the seed; the i / 977 term keeps it from simply repeating
// every 256 bytes. With seed 5 it starts 35, 166, 41.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Builds the size prefix of a fingerprint separately from the code under test, lowest byte first.
std::string size_le(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

// The file clock may count from another epoch than the system clock, hence the conversion.
void set_mtime(const fs::path& p, std::chrono::sys_time<std::chrono::nanoseconds> t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

TEST(QuickContentHash, WholeUpTo64KiBSampledAbove) {
  testkit::TempDir tmp;
  const std::string whole = pattern(65536, 1);
  const std::string larger = pattern(65537, 2);
  write(tmp / "whole", whole);
  write(tmp / "larger", larger);
  // 65,536 is the last size hashed whole; one byte more switches to the two samples, the second
  // starting at offset 57,345.
  EXPECT_EQ(quick_content_hash(tmp / "whole", 65536), blake3_hex(blake3(size_le(65536) + whole)));
  EXPECT_EQ(
      quick_content_hash(tmp / "larger", 65537),
      blake3_hex(blake3(size_le(65537) + larger.substr(0, 8192) + larger.substr(65537 - 8192))));

  // Large files that differ only in the middle share a fingerprint (only the ends are read).
  std::string middle = larger;
  // Offset 30,000 lies between the samples, which cover 0 to 8,191 and 57,345 to 65,536. The XOR
  // is sure to change the byte.
  middle[30000] ^= 0x55;
  write(tmp / "middle", middle);
  EXPECT_EQ(quick_content_hash(tmp / "middle", 65537), quick_content_hash(tmp / "larger", 65537));

  // A file that shrank below 8 KiB after the walk saw it large gets none; so does a missing one.
  write(tmp / "shrunk", pattern(5000, 3));
  // The claimed 70,000 selects sampling, and the first 8,192-byte sample already runs out after
  // 5,000 bytes.
  EXPECT_EQ(quick_content_hash(tmp / "shrunk", 70000), std::nullopt);
  EXPECT_EQ(quick_content_hash(tmp / "missing", 10), std::nullopt);
}

// Gives an empty string when the program yields no output, so a missing b3sum fails the comparison
// instead of passing unnoticed.
std::string b3sum(const fs::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  char buf[128] = {};
  // The 64 hex digits and the newline fit well within the 128 bytes, so one fgets call takes the
  // whole line.
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3FileHex, MatchesB3sum) {
  testkit::TempDir tmp;
  // The sizes sit on the read loop's edges: nothing to read, part of a buffer, exactly one buffer,
  // and two full buffers followed by a single byte.
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"empty", 0},
               {"small", 3},
               {"one-buffer", kChecksumBufferBytes},
               {"buffers-plus-one", 2 * kChecksumBufferBytes + 1}};
  for (const Case& c : cases) {
    write(tmp / c.name, pattern(c.size, 5));
    Result<std::string> got = blake3_file_hex(tmp / c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, b3sum(tmp / c.name)) << c.name;
  }
  write(tmp / "abc", "abc");
  // A fixed expected value checks the checksum without relying on the external program.
  EXPECT_EQ(*blake3_file_hex(tmp / "abc"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  Result<std::string> missing = blake3_file_hex(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
}

// The pointer refers into r.files, so the ScanResult must outlive it; an unknown path gives
// nullptr.
const protocols::FileMetadata* find(const ScanResult& r, std::string_view path) {
  for (const auto& f : r.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The snapshot's fingerprint is trusted only when size and nanosecond time match and the time
// carries a fraction of a second; a planted fake fingerprint shows which files were not read.
TEST(FolderScan, ReusesSnapshotFingerprintOnlyForExactSubSecondMatch) {
  testkit::TempDir tmp;
  // 2024-05-01T12:00:00Z
  const std::chrono::sys_time<std::chrono::nanoseconds> base{1714564800s};
  const std::int64_t base_sec = base.time_since_epoch() / 1s;
  // Each row after the first breaks one condition for reuse. In "other-size" the snapshot says 101
  // bytes against 100 on disk, so the within-second flag stays false as well: it requires equal
  // sizes.
  struct Case {
    const char* name;
    std::chrono::nanoseconds file_offset;  // file's time after |base|
    std::int64_t snap_ns_offset;           // snapshot's mtime_ns minus base's
    std::uint64_t snap_size_delta;         // snapshot size minus the file's
    bool reused;
    bool changed_within_second;
  } cases[] = {
      {"exact-fraction", 250ms, 250'000'000, 0, true, false},
      {"whole-second", 0ns, 0, 0, false, false},
      {"other-nanos", 250ms, 300'000'000, 0, false, true},
      {"other-size", 250ms, 250'000'000, 1, false, false},
  };
  std::map<std::string, FileSyncState> snapshot;
  for (const Case& c : cases) {
    write(tmp / c.name, pattern(100, 9));
    // Set after writing, because the write itself would update the time.
    set_mtime(tmp / c.name, base + c.file_offset);
    FileSyncState s;
    s.size = 100 + c.snap_size_delta;
    s.mtime = base_sec;
    s.mtime_ns = base_sec * 1'000'000'000 + c.snap_ns_offset;
    s.content_hash = std::string(64, 'f');
    snapshot[c.name] = s;
  }
  // This file has no snapshot entry, and its parent supplies the directory record checked at the
  // end.
  write(tmp / "dir" / "inner", "i");
  Result<ScanResult> scan = scan_folder_with_snapshot(tmp.path(), snapshot);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->errors.empty());
  // All four files hold the same 100 bytes, so one real fingerprint serves every row that must be
  // read.
  const std::string real = *quick_content_hash(tmp / "whole-second", 100);
  for (const Case& c : cases) {
    const protocols::FileMetadata* m = find(*scan, c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->content_hash, c.reused ? std::string(64, 'f') : real) << c.name;
    EXPECT_EQ(m->mtime_changed_within_second, c.changed_within_second) << c.name;
    // The 250 ms offset vanishes from the whole-second time.
    EXPECT_EQ(m->mtime, base_sec) << c.name;
  }
  const protocols::FileMetadata* dir = find(*scan, "dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->is_dir);
  EXPECT_EQ(dir->size, 0u);
  EXPECT_EQ(dir->content_hash, std::nullopt);
  ASSERT_NE(find(*scan, "dir/inner"), nullptr);
}

// Fingerprints are read on several threads: each file's record must still carry its own
// fingerprint, in the walk's order, with directories and reused fingerprints in between.
TEST(FolderScan, EveryFileKeepsItsOwnFingerprintAmongMany) {
  testkit::TempDir tmp;
  std::map<std::string, FileSyncState> snapshot;
  // Spreads 300 files over 7 directories. Every fifth, 60 in total, takes its fingerprint from the
  // snapshot, so the indexes to read have gaps. Sizes run from 100 to 11,163 bytes, all hashed
  // whole.
  for (unsigned i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    write(tmp / name, pattern(100 + i * 37, i));
    if (i % 5 == 0) {
      // Reused from the snapshot: a planted fingerprint that reading would not give.
      const std::chrono::sys_time<std::chrono::nanoseconds> t{1714564800s + 250ms};
      set_mtime(tmp / name, t);
      FileSyncState s;
      s.size = 100 + i * 37;
      s.mtime = 1714564800;
      s.mtime_ns = 1714564800'250'000'000;
      s.content_hash = std::string(64, 'a');
      snapshot[name] = s;
    }
  }
  Result<ScanResult> scan = scan_folder_with_snapshot(tmp.path(), snapshot);
  ASSERT_TRUE(scan);
  // A second walk of the unchanged tree supplies the expected order.
  Result<WalkResult> walk = walk_source(tmp.path());
  ASSERT_TRUE(walk);
  ASSERT_EQ(scan->files.size(), walk->entries.size());
  // Counted separately because files wrongly marked as directories would skip the fingerprint
  // check below.
  std::size_t files = 0;
  for (std::size_t i = 0; i < scan->files.size(); ++i) {
    const protocols::FileMetadata& m = scan->files[i];
    ASSERT_EQ(m.path, walk->entries[i].rel_path) << i;
    if (m.is_dir) {
      EXPECT_EQ(m.content_hash, std::nullopt) << m.path;
      continue;
    }
    ++files;
    const std::optional<std::string> expected =
        snapshot.contains(m.path) ? std::optional<std::string>(std::string(64, 'a'))
                                  : quick_content_hash(tmp / m.path, m.size);
    EXPECT_EQ(m.content_hash, expected) << m.path;
  }
  EXPECT_EQ(files, 300u);
}

// The fingerprints' extra threads are a speed-up only: a scan that cannot start any still
// fingerprints every file, on the thread that scans.
TEST(FolderScan, FingerprintsEveryFileWhenNoThreadCanStart) {
  testkit::TempDir tmp;
  // Length and seed differ per file, so a fingerprint stored in the wrong record would show.
  for (unsigned i = 0; i < 40; ++i) write(tmp / ("f" + std::to_string(i)), pattern(500 + i, i));
  Result<ScanResult> scan = [&] {
    // The guard lives until the lambda returns, so the scan runs under it and the checks do not.
    testkit::ThreadsCannotStart no_threads;
    return scan_folder_with_snapshot(tmp.path(), {});
  }();
  ASSERT_TRUE(scan) << scan.error().message;
  ASSERT_EQ(scan->files.size(), 40u);
  for (const protocols::FileMetadata& m : scan->files) {
    EXPECT_EQ(m.content_hash, quick_content_hash(tmp / m.path, m.size)) << m.path;
  }
}

TEST(FolderScan, TimesBeforeTheEpochAndStrongHashCandidates) {
  EXPECT_EQ(scan_times(-5, 10).mtime, 0);
  EXPECT_EQ(scan_times(-5, 10).mtime_ns, std::nullopt);
  EXPECT_EQ(scan_times(3, 7).mtime_ns, 3'000'000'007);
  // This is second 9,223,372,037, the first whose nanosecond count exceeds 64 signed bits.
  EXPECT_EQ(scan_times(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 + 1, 0).mtime_ns,
            std::nullopt);

  auto state = [](std::uint64_t size, bool content, bool strong) {
    FileSyncState s;
    s.size = size;
    if (content) s.content_hash = "c";
    if (strong) s.strong_hash = "s";
    return s;
  };
  // "limit" is left out because 65,536 is not above the threshold, "proven" because it has a
  // strong hash, and "unfingerprinted" because it lacks a content hash. Of the rest, 70,000 bytes
  // come before 80,000, and the tie is settled by path.
  std::map<std::string, FileSyncState> files = {
      {"big-b", state(80000, true, false)},  {"big-a", state(80000, true, false)},
      {"bigger", state(70000, true, false)}, {"limit", state(65536, true, false)},
      {"proven", state(90000, true, true)},  {"unfingerprinted", state(90000, false, false)},
  };
  std::vector<std::string> order;
  for (const auto& [s, path] : strong_hash_candidates(files)) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"bigger", "big-a", "big-b"}));
}

}  // namespace
}  // namespace tarnbeck::sync
