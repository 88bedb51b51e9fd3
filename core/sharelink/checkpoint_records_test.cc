#include "core/sharelink/checkpoint_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

std::string slurp_checkpoint_records(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_checkpoint_records(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

PackageEntry file_entry(std::string path, std::uint64_t size) {
  PackageEntry e;
  e.path = std::move(path);
  e.size = size;
  return e;
}
PackageEntry dir_entry(std::string path) {
  PackageEntry e;
  e.kind = PackageEntry::Kind::kDirectory;
  e.path = std::move(path);
  return e;
}

PackageScan scan_of(std::vector<PackageEntry> entries) {
  PackageScan scan;
  scan.entries = std::move(entries);
  for (const auto& e : scan.entries) {
    if (!e.is_dir()) {
      ++scan.file_count;
      scan.logical_size += e.size;
    }
  }
  auto large = zip_needs_large_form(scan.entries);
  scan.archive_size = *package_zip_size(scan.entries, *large);
  return scan;
}

// b/ (directory), b/c.bin 3 bytes, z.txt 5 bytes; classic form.
PackageScan sample_scan() {
  return scan_of({dir_entry("b"), file_entry("b/c.bin", 3), file_entry("z.txt", 5)});
}
std::vector<PackageIndexEntryV1> sample_records() {
  // b/: 30+2 header, 16 descriptor -> 48; b/c.bin data at 48+37=85, ends 88, +16 -> 104;
  // z.txt data at 104+35=139.
  return {{"b", true}, {"b/c.bin", false, 85, 3, 7}, {"z.txt", false, 139, 5, 9}};
}

struct Fixture {
  testkit::TempDir tmp;
  PackageScan scan = sample_scan();
  CheckpointHandle cp;
  Fixture() {
    auto g = package_geometry("stg", 64, scan.archive_size, scan.entries.size(), std::nullopt);
    cp = *PackageCheckpoint::open_package_checkpoint(tmp.path(), *g);
  }
  fs::path records() const { return cp->dir() / "records"; }
};

TEST(CheckpointRecordsTest, SemanticCheckWalksTheArchiveLayout) {
  const PackageScan one_file = scan_of({file_entry("a.txt", 5)});
  EXPECT_EQ(one_file.archive_size, 129u);
  EXPECT_TRUE(check_checkpoint_records(one_file, {{"a.txt", false, 35, 5, 0}}));
  const PackageScan one_dir = scan_of({dir_entry("d")});
  EXPECT_EQ(one_dir.archive_size, 118u);
  EXPECT_TRUE(check_checkpoint_records(one_dir, {{"d", true}}));

  const PackageScan scan = sample_scan();
  ASSERT_TRUE(check_checkpoint_records(scan, sample_records()));
  const UploadError semantic = permanent_error("Package checkpoint records semantic mismatch");
  auto changed = [](auto edit) {
    auto r = sample_records();
    edit(r);
    return r;
  };
  const struct {
    const char* name;
    std::vector<PackageIndexEntryV1> records;
  } bad[] = {
      {"offset off by one", changed([](auto& r) { r[1].data_offset += 1; })},
      {"size differs", changed([](auto& r) { r[2].size = 4; })},
      {"order differs", changed([](auto& r) { std::swap(r[1], r[2]); })},
      {"directory as file", changed([](auto& r) { r[0].directory = false; })},
      {"path differs", changed([](auto& r) { r[2].path = "y.txt"; })},
      {"one missing", changed([](auto& r) { r.pop_back(); })},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(check_checkpoint_records(scan, c.records).error(), semantic) << c.name;
  }
  // A path that is not in its portable (NFC) form, or one given twice.
  const PackageScan decomposed = scan_of({file_entry("e\xCC\x81.txt", 1)});
  EXPECT_EQ(check_checkpoint_records(decomposed, {{"e\xCC\x81.txt", false, 38, 1, 0}}).error(),
            semantic);
  const PackageScan twice = scan_of({dir_entry("d"), dir_entry("d")});
  EXPECT_EQ(check_checkpoint_records(twice, {{"d", true}, {"d", true}}).error(), semantic);
  PackageScan wrong_size = scan;
  wrong_size.archive_size += 1;
  EXPECT_EQ(check_checkpoint_records(wrong_size, sample_records()).error(),
            permanent_error("Package checkpoint records archive geometry mismatch"));
}

TEST(CheckpointRecordsTest, DispatchSummary) {
  const PackageScan scan = sample_scan();
  EXPECT_FALSE(check_dispatch_summary(scan, {1, 3, scan.archive_size}));
  EXPECT_EQ(check_dispatch_summary(scan, {2, 3, scan.archive_size}),
            fmt::format("Package dispatch summary mismatch: dispatch indexVersion=2, "
                        "totalEntries=3, archiveSize={0}; scanned indexVersion=1, "
                        "totalEntries=3, archiveSize={0}",
                        scan.archive_size));
  EXPECT_TRUE(check_dispatch_summary(scan, {1, 4, scan.archive_size}));
  EXPECT_TRUE(check_dispatch_summary(scan, {1, 3, scan.archive_size + 1}));
}

TEST(CheckpointRecordsTest, PublishLoadAndRefuseOtherEntries) {
  Fixture f;
  auto none = load_checkpoint_records(*f.cp, f.scan);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_checkpoint_records(f.cp->dir() / "records.json", "legacy");
  ASSERT_TRUE(publish_checkpoint_records(*f.cp, f.scan, sample_records()));
  EXPECT_FALSE(fs::exists(f.cp->dir() / "records.json"));
  EXPECT_EQ(slurp_checkpoint_records(f.records() / "entries.json"),
            R"([{"type":"directory","path":"b"},{"type":"file","path":"b/c.bin","dataOffset":85,)"
            R"("size":3,"crc32":7},{"type":"file","path":"z.txt","dataOffset":139,"size":5,)"
            R"("crc32":9}])");
  auto loaded = load_checkpoint_records(*f.cp, f.scan);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(**loaded, sample_records());

  // Equal entries again: nothing rewritten, a legacy file that appeared meanwhile stays.
  write_checkpoint_records(f.cp->dir() / "records.json", "legacy");
  ASSERT_TRUE(publish_checkpoint_records(*f.cp, f.scan, sample_records()));
  EXPECT_TRUE(fs::exists(f.cp->dir() / "records.json"));
  auto other = sample_records();
  other[1].crc32 = 8;
  EXPECT_EQ(publish_checkpoint_records(*f.cp, f.scan, other).error(),
            permanent_error("Package checkpoint records identity mismatch"));
}

TEST(CheckpointRecordsTest, EmptyPackage) {
  testkit::TempDir tmp;
  const PackageScan empty = scan_of({});
  auto g = package_geometry("empty", 64, empty.archive_size, 0, std::nullopt);
  auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), *g);
  ASSERT_TRUE(cp);
  ASSERT_TRUE(publish_checkpoint_records(**cp, empty, {}));
  EXPECT_EQ(slurp_checkpoint_records((*cp)->dir() / "records" / "entries.json"), "[]");
  EXPECT_NE(slurp_checkpoint_records((*cp)->dir() / "records" / "metadata.json")
                .find(R"("entryCount":0,"storedSize":2,)"),
            std::string::npos);
}

// Each case publishes the sample records, damages them and loads them again.
TEST(CheckpointRecordsTest, DamagedRecordsAreRefused) {
  const struct {
    const char* name;
    void (*damage)(const fs::path& records);
    UploadError error;
  } cases[] = {
      {"entries byte changed",
       [](const fs::path& r) {
         std::string s = slurp_checkpoint_records(r / "entries.json");
         s[s.find("85")] = '6';
         write_checkpoint_records(r / "entries.json", s);
       },
       permanent_error("Package checkpoint records digest mismatch")},
      {"geometry in metadata changed",
       [](const fs::path& r) {
         std::string s = slurp_checkpoint_records(r / "metadata.json");
         s.replace(s.find("\"partSize\":64"), 13, "\"partSize\":65");
         write_checkpoint_records(r / "metadata.json", s);
       },
       permanent_error("Package checkpoint records identity mismatch")},
      {"entries missing", [](const fs::path& r) { fs::remove(r / "entries.json"); },
       retryable_error("Failed to read package checkpoint records")},
      {"metadata missing", [](const fs::path& r) { fs::remove(r / "metadata.json"); },
       retryable_error("Failed to read package checkpoint records metadata")},
      {"metadata corrupt",
       [](const fs::path& r) { write_checkpoint_records(r / "metadata.json", "[]"); },
       permanent_error("Package checkpoint records metadata is corrupt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(publish_checkpoint_records(*f.cp, f.scan, sample_records()));
    c.damage(f.records());
    auto loaded = load_checkpoint_records(*f.cp, f.scan);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(CheckpointRecordsTest, LoadingSweepsUnfinishedPublications) {
  Fixture f;
  fs::create_directories(f.cp->dir() / ".records.tmp-1234" / "inner");
  auto none = load_checkpoint_records(*f.cp, f.scan);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(f.cp->dir() / ".records.tmp-1234"));
}

}  // namespace
}  // namespace tarnbeck::sharelink
