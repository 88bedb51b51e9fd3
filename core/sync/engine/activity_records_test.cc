#include "core/sync/engine/activity_records.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

TEST(ActivityRecordsTest, ValidatesRelativePaths) {
  struct Case {
    std::string_view path;
    std::string want;  // the normalised path, or the refusal
  } cases[] = {
      {"a\\b.txt", "a/b.txt"},
      {"dir/sub/file", "dir/sub/file"},
      {"a//b", "sync activity path contains an unsafe component"},
      {"a/", "sync activity path contains an unsafe component"},
      {"./a", "sync activity path contains an unsafe component"},
      {"a/../b", "sync activity path contains an unsafe component"},
      {"..", "sync activity path contains an unsafe component"},
      {"/a", "sync activity path must be relative"},
      {"\\a", "sync activity path must be relative"},
      {"C:x", "sync activity path must be relative"},
      {"", "sync activity path must be non-empty UTF-8 without NUL"},
      {std::string_view("a\0b", 3), "sync activity path must be non-empty UTF-8 without NUL"},
  };
  for (const auto& c : cases) {
    auto v = validate_activity_path(c.path);
    EXPECT_EQ(v.index() == 0 ? std::get<0>(v) : std::get<1>(v), c.want) << c.path;
  }
  auto planned = planned_file_without_size("x\\y", SyncFileDirection::kDelete);
  ASSERT_EQ(planned.index(), 0u);
  EXPECT_EQ(std::get<0>(planned), (SyncPlannedFile{"x/y", 0, false, SyncFileDirection::kDelete}));
  EXPECT_EQ(planned_file_with_size("/abs", 3, SyncFileDirection::kSend).index(), 1u);
}

TEST(ActivityRecordsTest, PhasesAndStates) {
  EXPECT_TRUE(is_active_phase(SyncRunPhase::kVerifying));
  EXPECT_FALSE(is_active_phase(SyncRunPhase::kCompleted));
  EXPECT_EQ(static_cast<int>(SyncRunPhase::kVerifying), 7);
  EXPECT_EQ(sync_phase_name(SyncRunPhase::kCancelled), "cancelled");
  EXPECT_EQ(parse_file_state("skipped"), SyncFileState::kSkipped);
  EXPECT_EQ(parse_file_state("done"), std::nullopt);
  EXPECT_EQ(parse_file_state("Skipped"), std::nullopt);
}

TEST(ActivityRecordsTest, DescriptorWritesAllKeysInOrderWithNulls) {
  SyncRunDescriptor d;
  d.sync_pair_id = "p1";
  d.run_id = "r1";
  d.started_at = WallTime{} + std::chrono::seconds(1'800'000'000);
  d.updated_at = d.started_at + std::chrono::milliseconds(250);
  const auto j = to_json(d);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"syncPairId",
                                         "runId",
                                         "method",
                                         "direction",
                                         "localRole",
                                         "sourceEndpointId",
                                         "targetEndpointId",
                                         "sourceShareName",
                                         "targetShareName",
                                         "sourceEndpointName",
                                         "targetEndpointName",
                                         "phase",
                                         "startedAt",
                                         "updatedAt",
                                         "plannedFiles",
                                         "planTruncated",
                                         "completedFiles",
                                         "failedFiles",
                                         "skippedFiles",
                                         "plannedBytes",
                                         "bytesTransferred",
                                         "bytesPerSecond",
                                         "etaSeconds",
                                         "plannedReceiveFiles",
                                         "completedReceiveFiles",
                                         "plannedReceiveBytes",
                                         "receivedBytes",
                                         "receivedBytesPerSecond",
                                         "receiveEtaSeconds",
                                         "activeFiles",
                                         "error",
                                         "rowsEvicted"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["bytesPerSecond"].is_null());
  EXPECT_TRUE(j["etaSeconds"].is_null());
  EXPECT_TRUE(j["sourceEndpointId"].is_null());
  EXPECT_EQ(j["startedAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["updatedAt"], "2027-01-15T08:00:00.250Z");
  EXPECT_EQ(j["method"], "p2p");
  EXPECT_EQ(j["localRole"], "source");
}

TEST(ActivityRecordsTest, TimestampsUseTheFewestFractionDigits) {
  const WallTime base = WallTime{} + std::chrono::seconds(1'800'000'000);
  EXPECT_EQ(activity_time_text(base + std::chrono::microseconds(1500)),
            "2027-01-15T08:00:00.001500Z");
  EXPECT_EQ(activity_time_text(base + std::chrono::nanoseconds(7)),
            "2027-01-15T08:00:00.000000007Z");
}

}  // namespace
}  // namespace tarnbeck::sync
