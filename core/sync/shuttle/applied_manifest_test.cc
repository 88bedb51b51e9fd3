#include "core/sync/shuttle/applied_manifest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

CasManifest manifest(std::string endpoint, std::uint64_t version) {
  CasManifest m;
  m.endpoint_id = std::move(endpoint);
  m.version = version;
  CasFile d;
  d.is_dir = true;
  m.files["keep/"] = d;
  return m;
}

class AppliedManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = ChunkIndex::open_chunk_index(tmp_ / "idx.sqlite");
    ASSERT_TRUE(idx);
    index_ = *idx;
  }
  testkit::TempDir tmp_;
  std::shared_ptr<ChunkIndex> index_;
};

TEST_F(AppliedManifestTest, LoadsNothingThenTheCommittedBase) {
  auto none = load_applied_manifest(*index_, "p7", "A");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const std::string json = *serialize_cas_manifest(manifest("A", 7));
  ASSERT_TRUE(index_->commit_applied_manifest("p7", "A", 7, json));
  auto base = load_applied_manifest(*index_, "p7", "A");
  ASSERT_TRUE(base) << base.error().to_string();
  ASSERT_TRUE(base->has_value());
  EXPECT_EQ((*base)->version, 7u);
}

TEST_F(AppliedManifestTest, InconsistentStoredStateIsAnErrorNeverNoBase) {
  struct Case {
    std::optional<std::string> cached;  // none: only a "published" row
    std::string want;
  };
  const std::vector<Case> cases{
      {std::nullopt,
       "[code:applied_state_missing] Applied cursor v7 exists for pair p7 peer A, but its source "
       "manifest is missing"},
      {"{not json",
       "[code:applied_state_corrupt] Parse applied source manifest for pair p7 peer A: "},
      {*serialize_cas_manifest(manifest("B", 7)),
       "[code:applied_state_mismatch] Applied source manifest endpoint B does not match peer A "
       "for pair p7"},
      {*serialize_cas_manifest(manifest("A", 6)),
       "[code:applied_state_mismatch] Applied source manifest v6 does not match cursor v7 for "
       "pair p7 peer A"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    auto idx = ChunkIndex::open_chunk_index(dir / "idx.sqlite");
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->commit_applied_manifest("p7", "A", 7, "{}"));
    if (c.cached) {
      ASSERT_TRUE((*idx)->cache_manifest("p7", "A", "applied", *c.cached));
    } else {
      ASSERT_TRUE((*idx)->cache_manifest("p7", "A", "published", "{}"));
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir / "idx.sqlite").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "DELETE FROM manifest_cache WHERE role = 'applied'", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    auto r = load_applied_manifest(**idx, "p7", "A");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().to_string().rfind(c.want, 0), 0u) << r.error().to_string();
  }
}

TEST_F(AppliedManifestTest, SynthesisRetainsOnlyPreservedDirectoriesOfTheBase) {
  CasManifest source;
  source.endpoint_id = "A";
  source.version = 8;
  const std::string source_json = *serialize_cas_manifest(source) + " ";  // as received
  EXPECT_EQ(synthesize_applied_manifest(source_json, source, nullptr, {}), source_json);
  {
    testkit::LogCapture logs;
    EXPECT_EQ(synthesize_applied_manifest(source_json, source, nullptr, {"a/"}), source_json);
    EXPECT_EQ(logs.matching("1 preserved director(ies) cannot be retained").size(), 1u);
  }
  CasManifest base = manifest("A", 7);
  CasFile dir;
  dir.is_dir = true;
  dir.mtime_ms = 42;
  base.files["a/"] = dir;
  base.files["c"] = CasFile{};
  testkit::LogCapture logs;
  const std::string out =
      synthesize_applied_manifest(source_json, source, &base, {"a/", "b/", "c"});
  auto parsed = parse_cas_manifest(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ(parsed->files.size(), 1u);
  EXPECT_EQ(parsed->files.at("a/"), dir);
  EXPECT_EQ(logs.matching("is absent from the applied manifest base").size(), 1u);
  EXPECT_EQ(logs.matching("is not a directory in the applied manifest base").size(), 1u);
  EXPECT_EQ(logs.matching("retaining 1 preserved director(ies) in the applied manifest").size(),
            1u);
  EXPECT_EQ(synthesize_applied_manifest(source_json, source, &base, {"c"}), source_json);
}

}  // namespace
}  // namespace tarnbeck::shuttle
