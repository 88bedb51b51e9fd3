/*
 * Checks the notice file at two levels: the exact bytes that recording a build leaves behind for
 * many earlier contents, and what the status loads from it afterwards. Expected texts are compared
 * whole, so indentation, key order and the missing final line break are part of the contract. Each
 * case works in its own temporary directory.
 */
#include "apps/endpoint/agent/daemon/update_notice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "apps/endpoint/agent/pipe/status_snapshot.h"
#include "core/base/version.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;

constexpr char kNow[] = "2026-01-02T03:04:05Z";

TEST(UpdateNoticeTest, RecordsABuildChangeOnceAndNothingElse) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: left as it was
  };
  // Here "aaaaaaaaaaaa" was recorded and "bbbbbbbbbbbb" is running, so the old build becomes
  // "fromBuild" and the running one both "toBuild" and "lastBuild". Two cases share this text,
  // because an older notice leaves no trace in it.
  const std::string notice_of_old =
      "{\n  \"lastBuild\": \"bbbbbbbbbbbb\",\n  \"notice\": {\n    \"fromBuild\": "
      "\"aaaaaaaaaaaa\",\n    \"toBuild\": \"bbbbbbbbbbbb\",\n    \"appliedAt\": "
      "\"2026-01-02T03:04:05Z\"\n  }\n}";
  const Case cases[] = {
      {"no file", std::nullopt, "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      {"same build", R"({"lastBuild":"bbbbbbbbbbbb"})", std::nullopt},
      {"same build, acknowledged notice kept as it is",
       R"({"lastBuild":"bbbbbbbbbbbb","notice":{"fromBuild":"x","toBuild":"y","appliedAt":"z"}})",
       std::nullopt},
      {"another build", R"({"lastBuild":"aaaaaaaaaaaa"})", notice_of_old},
      {"another build replaces an older notice",
       R"({"notice":{"appliedAt":"t","toBuild":"aaaaaaaaaaaa","fromBuild":"0"},)"
       R"("lastBuild":"aaaaaaaaaaaa"})",
       notice_of_old},
      {"no lastBuild keeps the notice",
       R"({"notice":{"fromBuild":"x","toBuild":"y","appliedAt":"z"}})",
       "{\n  \"lastBuild\": \"bbbbbbbbbbbb\",\n  \"notice\": {\n    \"fromBuild\": \"x\",\n"
       "    \"toBuild\": \"y\",\n    \"appliedAt\": \"z\"\n  }\n}"},
      {"lastBuild null keeps the notice",
       R"({"lastBuild":null,"notice":{"fromBuild":"x","toBuild":"y","appliedAt":"z"}})",
       "{\n  \"lastBuild\": \"bbbbbbbbbbbb\",\n  \"notice\": {\n    \"fromBuild\": \"x\",\n"
       "    \"toBuild\": \"y\",\n    \"appliedAt\": \"z\"\n  }\n}"},
      {"torn file", R"({"lastBuild":"aaaa)", "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      {"not an object", "[]", "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      {"lastBuild not text", R"({"lastBuild":7})", "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      // A file that breaks a reading rule is unreadable as a whole, even beside the same build.
      {"same build, notice without its keys",
       R"({"lastBuild":"bbbbbbbbbbbb","notice":{"fromBuild":"x"}})",
       "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      {"same build, a repeated key", R"({"lastBuild":"aaaaaaaaaaaa","lastBuild":"bbbbbbbbbbbb"})",
       "{\n  \"lastBuild\": \"bbbbbbbbbbbb\"\n}"},
      {"other keys are passed over", R"({"lastBuild":"bbbbbbbbbbbb","seen":[1,{"x":null}]})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const fs::path path = dir / "update-notice.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    if (c.before) std::ofstream(path) << *c.before;
    ASSERT_TRUE(record_update_notice(path, "bbbbbbbbbbbb", kNow)) << c.what;
    Result<std::string> text = platform::read_file(path);
    ASSERT_TRUE(text) << c.what;
    // Without |after| the file must equal its input byte for byte. The inputs are compact JSON and
    // a rewrite would indent them, so even a rewrite with the same values would be noticed.
    EXPECT_EQ(*text, c.after ? *c.after : *c.before) << c.what;
  }
}

TEST(UpdateNoticeTest, TheStatusShowsTheNoticeOfTheRunningBuild) {
  testkit::TempDir dir;
  const fs::path path = update_notice_path(dir / "config.toml");
  EXPECT_EQ(path, dir / "update-notice.json");
  EXPECT_EQ(update_notice_path("config.toml"), fs::path("update-notice.json"));
  // Any recorded build other than the running one will do; it has to differ from build_id(), or no
  // notice would be written.
  std::ofstream(path) << R"({"lastBuild":"0123456789ab"})";
  ASSERT_TRUE(record_update_notice(path, kNow));
  auto notice = pipe::load_update_notice(path);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (web::RecentUpdate{"0123456789ab", std::string(build_id()), kNow}));
  // A second start of the same build writes nothing more.
  const auto written = fs::last_write_time(path);
  // The later time would appear as "appliedAt" if this call wrote a notice, so the checks below
  // look at both the modification time and the text.
  ASSERT_TRUE(record_update_notice(path, "2027-01-01T00:00:00Z"));
  EXPECT_EQ(fs::last_write_time(path), written);
  EXPECT_EQ(pipe::load_update_notice(path)->applied_at, kNow);
}

TEST(UpdateNoticeTest, AFailedWriteIsReported) {
  testkit::TempDir dir;
  // A file that cannot be read counts as absent, so the call goes on to write, and that fails
  // because the directory does not exist.
  EXPECT_FALSE(record_update_notice(dir / "missing-dir" / "update-notice.json", "b", kNow));
}

}  // namespace
}  // namespace tarnbeck::agent
