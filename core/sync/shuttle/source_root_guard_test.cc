/*
 * Runs the guard against a real index file and checks both its answer and what it left on record,
 * since the next run is decided by that record. Successive calls in one test stand for successive
 * runs of one pair. A separate test covers the payload prefix and the capability that a generation
 * scope needs.
 */
#include "core/sync/shuttle/source_root_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync/shuttle/object_keys.h"

namespace tarnbeck::shuttle {
namespace {

using platform::MountState;

class SourceRootGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is named after the test, so files of an earlier execution may still be there; an
    // old index would bring its records along and change the first answer.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = ChunkIndex::open_chunk_index(dir_ / "index.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    index_ = *opened;
  }
  // The keys are fixed, so each call meets the record left by the call before it.
  std::optional<std::string> run(MountState now) {
    return guard_source_root(*index_, "p1", "e1", "/srv/vol", now, "Source");
  }
  // The dereference takes off the Result only. What remains has three values: nullopt for nothing
  // recorded, false for a plain folder, true for a mount.
  std::optional<bool> recorded() { return *index_->source_root_is_mount("p1", "e1", "/srv/vol"); }

  std::filesystem::path dir_;
  std::shared_ptr<ChunkIndex> index_;
};

TEST_F(SourceRootGuardTest, RefusesAnUnmountedVolumeAndKeepsTheRecord) {
  EXPECT_EQ(run(MountState::kMounted), std::nullopt);
  EXPECT_EQ(recorded(), true);
  const auto refused = run(MountState::kPlainDirectory);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, source_unmounted_message("Source", "/srv/vol"));
  EXPECT_TRUE(
      refused->starts_with("[code:source_unavailable] Source path /srv/vol was a mounted "
                           "volume at the last sync but is a plain directory now"));
  // Still refused at the next run: the refusal recorded nothing.
  EXPECT_TRUE(run(MountState::kPlainDirectory));
  EXPECT_EQ(recorded(), true);
  // An undetermined answer lets the run go on and leaves the record.
  EXPECT_EQ(run(MountState::kUndetermined), std::nullopt);
  EXPECT_EQ(recorded(), true);
  // Mounted again: runs, and a later plain answer is still refused.
  EXPECT_EQ(run(MountState::kMounted), std::nullopt);
  EXPECT_TRUE(run(MountState::kPlainDirectory));
}

TEST_F(SourceRootGuardTest, APlainFolderNeverRecordedAsMountedRuns) {
  EXPECT_EQ(run(MountState::kUndetermined), std::nullopt);
  EXPECT_EQ(recorded(), std::nullopt);
  // With nothing recorded the comparison with true fails, so a plain folder passes and is stored
  // as false.
  EXPECT_EQ(run(MountState::kPlainDirectory), std::nullopt);
  EXPECT_EQ(recorded(), false);
  // A folder that becomes a mount point is recorded as mounted from then on.
  EXPECT_EQ(run(MountState::kMounted), std::nullopt);
  EXPECT_EQ(recorded(), true);
}

// The capability is found among others in the list, but the match is case-sensitive, and an empty
// list gives no scope.
TEST(GenerationScopeTest, NeedsTheExactCapability) {
  EXPECT_EQ(generation_payload_prefix("p1", "e1", 42), "sync/pairs/p1/payloads/endpoint-e1/v42/");
  EXPECT_EQ(generation_scope_for({"shuttle-micro-pack-v1", "shuttle-generation-payload-v1"}, "p1",
                                 "e1", 42),
            "sync/pairs/p1/payloads/endpoint-e1/v42/");
  EXPECT_EQ(generation_scope_for({"Shuttle-Generation-Payload-V1"}, "p1", "e1", 42), std::nullopt);
  EXPECT_EQ(generation_scope_for({}, "p1", "e1", 42), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::shuttle
