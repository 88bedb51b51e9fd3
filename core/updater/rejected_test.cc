#include "core/updater/rejected.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/config/utc_time.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class RejectedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::ensure_directory(root())); }
  fs::path root() const { return dir_.path() / "bin"; }
  void put(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(platform::ensure_directory(p.parent_path(), 0755));
    ASSERT_TRUE(platform::write_file_atomically(p, text));
  }
  std::string text_of(const fs::path& p) {
    Result<std::string> t = platform::read_file(p);
    return t ? *t : std::string("<missing>");
  }
  WallTime now_ = *config::parse_rfc3339("2026-03-01T10:00:00Z");
  testkit::TempDir dir_;
};

TEST_F(RejectedTest, LegacyMarkerMigratesOnceIntoLabelOnlyEntries) {
  put(root() / "rejected", "b1\r\n\n  b2  \nb3");
  std::vector<RejectedEntry> got = load_rejected_builds(root(), now_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].labeled_sha, "b1");
  EXPECT_EQ(got[1].labeled_sha, "b2");
  EXPECT_EQ(got[2].labeled_sha, "b3");
  for (const RejectedEntry& e : got) {
    EXPECT_FALSE(e.sha256);
    EXPECT_EQ(e.reason, RejectReason::kFastCrash);
    EXPECT_EQ(e.expires_at, now_ + seconds(604800));
  }
  EXPECT_FALSE(fs::exists(root() / "rejected"));
  EXPECT_EQ(load_rejected_builds(root(), now_), got);

  // Once the list exists a legacy marker beside it is neither read nor removed.
  put(root() / "rejected", "b9");
  EXPECT_EQ(load_rejected_builds(root(), now_).size(), 3u);
  EXPECT_TRUE(fs::exists(root() / "rejected"));
  ASSERT_TRUE(clear_rejected_builds(root()));
  EXPECT_FALSE(fs::exists(root() / "rejected"));
  EXPECT_FALSE(fs::exists(rejected_list_path(root())));
  EXPECT_TRUE(clear_rejected_builds(root()));
}

TEST_F(RejectedTest, FileFormRoundTripsAndBadFilesReadEmpty) {
  std::vector<RejectedEntry> entries = {
      {"b1", std::nullopt, now_, RejectReason::kFastCrash, now_ + seconds(1)},
      {"b2", sha256_hex("x"), now_ + std::chrono::milliseconds(250),
       RejectReason::kRollbackTriggered, now_ + seconds(2)}};
  std::string text = rejected_list_text(entries);
  EXPECT_EQ(text,
            "{\n  \"entries\": [\n    {\n      \"labeled_sha\": \"b1\",\n"
            "      \"rejected_at\": \"2026-03-01T10:00:00Z\",\n      \"reason\": \"fast_crash\",\n"
            "      \"expires_at\": \"2026-03-01T10:00:01Z\"\n    },\n    {\n"
            "      \"labeled_sha\": \"b2\",\n      \"sha256\": \"" +
                sha256_hex("x") +
                "\",\n      \"rejected_at\": \"2026-03-01T10:00:00.250Z\",\n"
                "      \"reason\": \"rollback_triggered\",\n"
                "      \"expires_at\": \"2026-03-01T10:00:02Z\"\n    }\n  ]\n}");
  EXPECT_EQ(*parse_rejected_list(text), entries);
  EXPECT_EQ(rejected_list_text({}), "{\n  \"entries\": []\n}");

  struct Case {
    const char* name;
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {"no entries key", R"({"other": 1})", 0},
      {"unknown reason",
       R"({"entries":[{"labeled_sha":"a","rejected_at":"2026-03-01T10:00:00Z","reason":"x","expires_at":"2027-01-01T00:00:00Z"}]})",
       0},
      {"bad time",
       R"({"entries":[{"labeled_sha":"a","rejected_at":"yesterday","reason":"fast_crash","expires_at":"2027-01-01T00:00:00Z"}]})",
       0},
      {"offset accepted, extra keys ignored",
       R"({"entries":[{"labeled_sha":"a","x":1,"rejected_at":"2026-03-01T11:00:00+01:00","reason":"integrity_fail","expires_at":"2027-01-01T00:00:00Z"}]})",
       1},
      {"entries twice", R"({"entries":[],"entries":[]})", 0},
      {"not json", "{", 0},
  };
  for (const Case& c : cases) {
    put(rejected_list_path(root()), c.text);
    EXPECT_EQ(load_rejected_builds(root(), now_).size(), c.want) << c.name;
    EXPECT_EQ(text_of(rejected_list_path(root())), c.text) << c.name << ": left as it was";
  }
}

TEST_F(RejectedTest, ExpiredEntriesAreDroppedAndTheFileRewritten) {
  ASSERT_TRUE(save_rejected_builds(
      root(), {{"old", std::nullopt, now_ - seconds(10), RejectReason::kFastCrash, now_},
               {"live", std::nullopt, now_, RejectReason::kFastCrash, now_ + seconds(1)}}));
  std::vector<RejectedEntry> got = load_rejected_builds(root(), now_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].labeled_sha, "live");
  EXPECT_EQ(parse_rejected_list(text_of(rejected_list_path(root())))->size(), 1u);
}

TEST_F(RejectedTest, MarkingHashesTheProgramAndQueriesMatchByKind) {
  put(slot_binary_path(root(), Slot::kB), "program-b");
  ASSERT_TRUE(write_slot_build(root(), Slot::kB, "B2"));
  testkit::LogCapture log;
  ASSERT_TRUE(mark_build_rejected(root(), Slot::kB, RejectReason::kRollbackTriggered, now_));
  // A slot without program or label: no hash, empty label.
  ASSERT_TRUE(mark_build_rejected(root(), Slot::kA, RejectReason::kIntegrityFail, now_));
  std::vector<RejectedEntry> got = load_rejected_builds(root(), now_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].labeled_sha, "B2");
  EXPECT_EQ(got[0].sha256, sha256_hex("program-b"));
  EXPECT_EQ(got[0].expires_at, now_ + seconds(2592000));
  EXPECT_EQ(got[1].labeled_sha, "");
  EXPECT_FALSE(got[1].sha256);
  EXPECT_EQ(got[1].expires_at, now_ + seconds(259200));
  EXPECT_EQ(text_of(rejected_list_path(root())).find("null"), std::string::npos);
  std::vector<std::string> lines = log.lines();
  auto has = [&](std::string_view s) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(s) != l.npos; });
  };
  EXPECT_TRUE(has("Build B2 (sha256=" + sha256_hex("program-b") +
                  ", reason=RollbackTriggered) marked as rejected until 2026-03-31 10:00:00 UTC"));
  EXPECT_TRUE(has("Build (unknown label) (sha256=?, reason=IntegrityFail)"));

  ASSERT_TRUE(save_rejected_builds(
      root(),
      {{"B2", sha256_hex("program-b"), now_, RejectReason::kFastCrash,
        config::utc_now() + seconds(100)},
       {"L1", std::nullopt, now_, RejectReason::kFastCrash, config::utc_now() + seconds(100)}}));
  EXPECT_TRUE(is_build_rejected(root(), "program-b"));
  EXPECT_FALSE(is_build_rejected(root(), "other"));
  EXPECT_TRUE(is_legacy_rejected(root(), "L1"));
  EXPECT_FALSE(is_legacy_rejected(root(), "B2")) << "an entry with a hash never matches by label";

  ASSERT_TRUE(unreject_slot_build(root(), Slot::kB));
  got = load_rejected_builds(root());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].labeled_sha, "L1");
  EXPECT_TRUE(unreject_slot_build(root(), Slot::kA)) << "no program: nothing to do";
}

}  // namespace
}  // namespace tarnbeck::updater
