#include "core/sharelink/checkpoint_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sharelink/checkpoint_exposure.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

std::string slurp_checkpoint_store(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_checkpoint_store(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> names_checkpoint_store(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

PackageCheckpointGeometry geometry(std::string staging = "stg-1", std::uint64_t archive = 250,
                                   std::optional<crypto::Key32> key = std::nullopt) {
  auto g = package_geometry(std::move(staging), 100, archive, 4, key);
  EXPECT_TRUE(g);
  return *g;
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(PackageGeometryTest, PartCountFingerprintAndRefusals) {
  crypto::Key32 key{};
  key.fill(7);
  const auto keyed = package_geometry("s", 100, 201, 3, key);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->expected_part_count, 3u);
  EXPECT_TRUE(keyed->encrypted);
  ASSERT_TRUE(keyed->archive_key_fingerprint);
  EXPECT_EQ(keyed->archive_key_fingerprint->size(), 64u);
  // The fingerprint names the key without being it or a plain hash of it.
  EXPECT_EQ(keyed->archive_key_fingerprint->find("0707070707"), std::string::npos);
  EXPECT_NE(*keyed->archive_key_fingerprint,
            blake3_hex(blake3(std::string_view(reinterpret_cast<const char*>(key.data()), 32))));

  const auto plain = package_geometry("s", 100, 0, 0, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->expected_part_count, 0u);
  EXPECT_FALSE(plain->archive_key_fingerprint);
  EXPECT_EQ(write_checkpoint_metadata({1, "p", *plain, std::nullopt, false}),
            R"({"schemaVersion":1,"packageId":"p","geometry":{"stagingId":"s","layout":)"
            R"("indexed-v1","partSize":100,"archiveSize":0,"expectedPartCount":0,)"
            R"("totalEntries":0,"encrypted":false},"sidecarPutStarted":false})");

  EXPECT_EQ(package_geometry("s", 0, 1, 1, std::nullopt).error(),
            permanent_error("Invalid package checkpoint part size"));
  EXPECT_EQ(package_geometry("s", 1, 1ull << 32, 1, std::nullopt).error(),
            permanent_error("Package checkpoint part count overflow"));
  EXPECT_TRUE(package_geometry("s", 1, (1ull << 32) - 1, 1, std::nullopt));
}

TEST(PackageCheckpointTest, FirstOpenCreatesPrivateDirectoryAndReopenKeepsPackageId) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path() / "pending";
  crypto::Key32 key{};
  key.fill(0x42);
  const auto g = geometry("stg-1", 250, key);
  auto cp = PackageCheckpoint::open_package_checkpoint(root, g);
  ASSERT_TRUE(cp) << cp.error().message;
  const fs::path dir = (*cp)->dir();
  EXPECT_EQ(dir, package_checkpoint_dir(root, "stg-1"));
  EXPECT_EQ(names_checkpoint_store(root), std::vector<std::string>{dir.filename().string()});
  EXPECT_EQ(names_checkpoint_store(dir), (std::vector<std::string>{"metadata.json", "parts.log"}));
  EXPECT_EQ(mode_of(root), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
  for (const char* f : {"metadata.json", "parts.log"}) {
    EXPECT_EQ(mode_of(dir / f), fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  EXPECT_EQ(fs::file_size(dir / "parts.log"), 0u);
  const std::string meta = slurp_checkpoint_store(dir / "metadata.json");
  EXPECT_NE(meta.find(*g.archive_key_fingerprint), std::string::npos);
  EXPECT_EQ(meta.find("4242424242"), std::string::npos);  // never the key itself
  EXPECT_NE(meta.find(R"("sidecarPutStarted":false)"), std::string::npos);
  EXPECT_EQ(meta.find("archiveIdentity"), std::string::npos);

  ASSERT_TRUE((*cp)->append_part_digest(2, "bytes of part two"));
  auto again = PackageCheckpoint::open_package_checkpoint(root, g);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->package_id(), (*cp)->package_id());
  EXPECT_EQ((*again)->part_digests(), (*cp)->part_digests());
  EXPECT_EQ((*again)->part_digests().size(), 1u);
}

TEST(PackageCheckpointTest, DirectoryNamesLabelTheStagingId) {
  testkit::TempDir tmp;
  const struct {
    std::string staging;
    std::string label;
  } cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"a/b c.d", "abcd"},
      {"/ .:", "unknown"},
      {std::string(90, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    const std::string name = package_checkpoint_dir(tmp.path(), c.staging).filename().string();
    EXPECT_EQ(name.substr(0, name.size() - 28), c.label) << c.staging;
    EXPECT_TRUE(name.ends_with(".package-v1")) << name;
  }
  // Ids that differ only in dropped characters still get their own directories.
  EXPECT_NE(package_checkpoint_dir(tmp.path(), "a/b"), package_checkpoint_dir(tmp.path(), "ab"));
}

TEST(PackageCheckpointTest, ChangedGeometryIsRefused) {
  testkit::TempDir tmp;
  crypto::Key32 key{};
  key.fill(1);
  crypto::Key32 other = key;
  other[0] = 2;
  ASSERT_TRUE(PackageCheckpoint::open_package_checkpoint(tmp.path(), geometry("stg", 250, key)));
  const PackageCheckpointGeometry changed[] = {
      geometry("stg", 251, key),
      geometry("stg", 250, other),
      geometry("stg", 250, std::nullopt),
      *package_geometry("stg", 50, 250, 4, key),
      *package_geometry("stg", 100, 250, 5, key),
  };
  for (const auto& g : changed) {
    auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error(), permanent_error("Package checkpoint identity mismatch"));
  }
}

// Each case damages a fresh checkpoint (part count 3) and opens it again.
TEST(PackageCheckpointTest, DamagedFilesAtOpening) {
  const std::string one = part_log_record(1, blake3("one"));
  const std::string two = part_log_record(2, blake3("two"));
  std::string flipped = one;
  flipped[20] ^= 1;
  std::string bad_magic = one;
  bad_magic[0] = 'X';
  const struct {
    const char* name;
    std::string log;
    std::optional<std::string> metadata;  // replaces metadata.json; "" removes it
    std::optional<UploadError> error;
    std::size_t parts = 0;
    std::uint64_t log_size_after = 0;
  } cases[] = {
      {"two whole records", one + two, {}, {}, 2, 144},
      {"torn tail is cut", one + two + two.substr(0, 30), {}, {}, 2, 144},
      {"only a torn record", one.substr(0, 71), {}, {}, 0, 0},
      {"same part twice, same digest", one + one, {}, {}, 1, 144},
      {"same part, other digest",
       one + part_log_record(1, blake3("other")),
       {},
       permanent_error("Package checkpoint duplicate part digest mismatch")},
      {"flipped digest byte",
       flipped,
       {},
       permanent_error("Package checkpoint parts.log corruption")},
      {"bad magic", bad_magic, {}, permanent_error("Package checkpoint parts.log corruption")},
      {"part zero",
       part_log_record(0, blake3("x")),
       {},
       permanent_error("Package checkpoint part number is invalid")},
      {"part beyond count",
       part_log_record(4, blake3("x")),
       {},
       permanent_error("Package checkpoint part number is invalid")},
      {"longer than the geometry",
       std::string(72 * 4, 'x'),
       {},
       permanent_error("Package checkpoint part log exceeds upload geometry")},
      {"metadata missing", "", "", retryable_error("Failed to read package checkpoint metadata")},
      {"metadata corrupt", "", "{\"schemaVersion\":1",
       permanent_error("Package checkpoint metadata is corrupt")},
      {"metadata trailing text", "", "SAME+x",
       permanent_error("Package checkpoint metadata is corrupt")},
      {"metadata too large", "", std::string(65537, ' '),
       permanent_error("Package checkpoint metadata exceeds 64 KiB")},
      {"schema version 2", "", "V2", permanent_error("Package checkpoint identity mismatch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const auto g = geometry("stg", 250);
    auto first = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
    ASSERT_TRUE(first);
    const fs::path dir = (*first)->dir();
    write_checkpoint_store(dir / "parts.log", c.log);
    if (c.metadata) {
      const std::string same = slurp_checkpoint_store(dir / "metadata.json");
      if (c.metadata->empty()) {
        fs::remove(dir / "metadata.json");
      } else if (*c.metadata == "SAME+x") {
        write_checkpoint_store(dir / "metadata.json", same + "x");
      } else if (*c.metadata == "V2") {
        std::string v2 = same;
        v2.replace(v2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
        write_checkpoint_store(dir / "metadata.json", v2);
      } else {
        write_checkpoint_store(dir / "metadata.json", *c.metadata);
      }
    }
    auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
    if (c.error) {
      ASSERT_FALSE(cp);
      EXPECT_EQ(cp.error(), *c.error);
      if (!c.metadata) {
        EXPECT_EQ(slurp_checkpoint_store(dir / "parts.log"), c.log);  // left as it was
      }
      continue;
    }
    ASSERT_TRUE(cp) << cp.error().message;
    EXPECT_EQ((*cp)->part_digests().size(), c.parts);
    EXPECT_EQ(fs::file_size(dir / "parts.log"), c.log_size_after);
  }
}

TEST(PackageCheckpointTest, MetadataReaderIsLenientOnOrderAndUnknownMembers) {
  testkit::TempDir tmp;
  const auto g = geometry("stg", 250);
  auto first = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(first);
  const fs::path meta = (*first)->dir() / "metadata.json";
  write_checkpoint_store(
      meta, R"({"extra":[1,{"a":null}],"geometry":{"totalEntries":4,"stagingId":"stg",)"
            R"("archiveKeyFingerprint":null,"layout":"indexed-v1","partSize":100,)"
            R"("archiveSize":250,"expectedPartCount":3,"encrypted":false},"packageId":"p-1",)"
            R"("archiveIdentity":null,"schemaVersion":1})");
  auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(cp) << cp.error().message;
  EXPECT_EQ((*cp)->package_id(), "p-1");
  EXPECT_FALSE((*cp)->metadata().sidecar_put_started);
  EXPECT_FALSE((*cp)->metadata().archive_identity);

  write_checkpoint_store(meta,
                         R"({"schemaVersion":1,"schemaVersion":1,"packageId":"p","geometry":{}})");
  EXPECT_EQ(PackageCheckpoint::open_package_checkpoint(tmp.path(), g).error(),
            permanent_error("Package checkpoint metadata is corrupt"));
}

TEST(PackageCheckpointTest, SweepsLeftoversOfInterruptedWrites) {
  testkit::TempDir tmp;
  const auto g = geometry("stg", 250);
  auto first = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(first);
  const fs::path dir = (*first)->dir();
  const std::string dirname = dir.filename().string();
  fs::create_directories(tmp.path() / ("." + dirname + ".tmp-abc") / "inner");
  write_checkpoint_store(tmp.path() / "unrelated.json", "{}");
  fs::create_directory(tmp.path() / ".other.tmp-1");
  write_checkpoint_store(dir / ".metadata.json.tmp-1", "x");
  write_checkpoint_store(dir / ".sidecar_put_started.tmp-2", "x");
  fs::create_directories(dir / ".records.tmp-3" / "x");
  fs::create_directories(dir / ".sidecar.tmp-4");
  ASSERT_TRUE(PackageCheckpoint::open_package_checkpoint(tmp.path(), g));
  EXPECT_EQ(names_checkpoint_store(tmp.path()),
            (std::vector<std::string>{".other.tmp-1", dirname, "unrelated.json"}));
  EXPECT_EQ(names_checkpoint_store(dir), (std::vector<std::string>{"metadata.json", "parts.log"}));
}

TEST(PackageCheckpointTest, RecordingParts) {
  testkit::TempDir tmp;
  auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), geometry("stg", 250));
  ASSERT_TRUE(cp);
  const fs::path log = (*cp)->dir() / "parts.log";
  ASSERT_TRUE((*cp)->append_part_digest(3, "part three"));
  ASSERT_TRUE((*cp)->append_part_digest(3, "part three"));
  EXPECT_EQ(slurp_checkpoint_store(log), part_log_record(3, blake3("part three")));
  EXPECT_EQ((*cp)->append_part_digest(3, "changed source").error(),
            permanent_error("Package checkpoint part 3 digest mismatch"));
  for (std::uint32_t bad : {0u, 4u}) {
    EXPECT_EQ((*cp)->append_part_digest(bad, "x").error(),
              permanent_error("Package checkpoint part number is invalid"));
  }
  EXPECT_EQ(fs::file_size(log), 72u);
  ASSERT_TRUE((*cp)->append_part_digest(1, "part one"));
  EXPECT_EQ(fs::file_size(log), 144u);

  // An empty archive has no valid part at all.
  auto empty = PackageCheckpoint::open_package_checkpoint(tmp.path(), geometry("empty", 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->append_part_digest(1, "").error(),
            permanent_error("Package checkpoint part number is invalid"));
}

TEST(PackageCheckpointTest, ArchiveIdentityIsBoundOnce) {
  testkit::TempDir tmp;
  const auto g = geometry("stg", 250);
  auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(cp);
  const fs::path meta = (*cp)->dir() / "metadata.json";
  ASSERT_TRUE((*cp)->bind_archive_identity({"etag-1", 280}));
  const auto written = fs::last_write_time(meta);
  const std::string text = slurp_checkpoint_store(meta);
  EXPECT_NE(text.find(R"("archiveIdentity":{"etag":"etag-1","storedSize":280})"),
            std::string::npos);
  ASSERT_TRUE((*cp)->bind_archive_identity({"etag-1", 280}));
  EXPECT_EQ(fs::last_write_time(meta), written);
  for (const cloud::ShareLinkArchiveIdentity& other :
       {cloud::ShareLinkArchiveIdentity{"etag-2", 280},
        cloud::ShareLinkArchiveIdentity{"etag-1", 281}}) {
    EXPECT_EQ((*cp)->bind_archive_identity(other).error(),
              permanent_error("Package archive identity mismatch"));
  }
  EXPECT_EQ(slurp_checkpoint_store(meta), text);
  auto again = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->metadata().archive_identity,
            (cloud::ShareLinkArchiveIdentity{"etag-1", 280}));
}

TEST(PackageCheckpointTest, MarkingTheIndexUploadFlagsMetadataThenMarker) {
  testkit::TempDir tmp;
  const auto g = geometry("stg", 250);
  auto cp = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(cp);
  const fs::path marker = (*cp)->dir() / "sidecar_put_started";
  EXPECT_EQ(read_checkpoint_exposure(tmp.path(), "stg"), CheckpointExposure::kNotExposed);
  ASSERT_TRUE((*cp)->mark_sidecar_put_started());
  ASSERT_TRUE((*cp)->mark_sidecar_put_started());
  EXPECT_EQ(slurp_checkpoint_store(marker), kSidecarMarker);
  EXPECT_TRUE((*cp)->metadata().sidecar_put_started);
  EXPECT_EQ(read_checkpoint_exposure(tmp.path(), "stg"), CheckpointExposure::kExposed);
  auto again = PackageCheckpoint::open_package_checkpoint(tmp.path(), g);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->metadata().sidecar_put_started);

  std::string changed(kSidecarMarker);
  changed[3] ^= 1;
  for (const std::string& bad : {changed, std::string(kSidecarMarker) + "x"}) {
    write_checkpoint_store(marker, bad);
    EXPECT_EQ((*again)->mark_sidecar_put_started().error(),
              permanent_error("Package sidecar exposure marker is corrupt"));
  }
}

TEST(PackageCheckpointTest, RacingOpenersShareOneDirectory) {
  testkit::TempDir tmp;
  const auto g = geometry("race", 250);
  std::vector<std::expected<CheckpointHandle, UploadError>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back(
        [&r, &tmp, &g] { r = PackageCheckpoint::open_package_checkpoint(tmp.path(), g); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value()->package_id(), results[0].value()->package_id());
  }
  EXPECT_EQ(names_checkpoint_store(tmp.path()),
            std::vector<std::string>{results[0].value()->dir().filename().string()});
}

}  // namespace
}  // namespace tarnbeck::sharelink
