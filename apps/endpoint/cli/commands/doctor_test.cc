/*
 * Checks the diagnosis at three levels: the pure text helpers, the whole report, and the repair of
 * lock files. The report tests build a home folder in a temporary directory, collect the sink's
 * output in one string and look for exact lines. Their expected values come from the same path and
 * build functions the report uses. The repair tests run the fix again and again on one folder, so
 * each step depends on the lock file the step before it left behind.
 */
#include "apps/endpoint/cli/commands/doctor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/config/startup_config.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/version.h"
#include "core/config/endpoint_config.h"
#include "core/config/locations.h"
#include "core/updater/rejected.h"
#include "platform/files.h"
#include "platform/owner_lock_file.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

// The cases sit on both sides of each unit's limit: 59 and 60, 86399 and 86400. Zero smaller units
// stay visible ("1m 0s"), and 86399 loses its last 59 seconds.
TEST(DoctorTest, Uptime) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},          {59, "59s"},         {60, "1m 0s"},      {3600, "1h 0m"},
      {86399, "23h 59m"}, {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_uptime(secs), text) << secs;
}

TEST(DoctorTest, StatusAnswer) {
  // The commit has 16 characters and the peer id more than 16, so both cuts are exercised.
  // "commit_date", "endpoint_id" and "ui_build" are left out on purpose for the checks on absent
  // values below.
  const std::string full = R"({"success":true,"data":{"build":"b1","commit":"0123456789abcdef",
      "uptime_secs":61,"platform":"linux","peer_id":"12D3KooWAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "signaling_connected":true,"webrtc_connections":2,"epkPending":true,
      "epkPendingFingerprint":"ff","web_ui_error":"cannot listen on 127.0.0.1:9090"}})";
  std::optional<std::string> lines = status_lines(full);
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("  commit      0123456789ab\n"), std::string::npos);
  EXPECT_NE(lines->find("  uptime      1m 1s\n"), std::string::npos);
  EXPECT_NE(lines->find("  peer id     12D3KooWAAAAAAAA...\n"), std::string::npos);
  EXPECT_NE(lines->find("  signaling   connected\n"), std::string::npos);
  EXPECT_NE(lines->find("  ui bundle   (fallback)\n"), std::string::npos);
  EXPECT_NE(lines->find("      new key   ff\n"), std::string::npos);
  EXPECT_NE(lines->find("  web ui      NOT SERVED: cannot listen on 127.0.0.1:9090\n"),
            std::string::npos);
  // An absent date or endpoint id drops its line, unlike an absent interface build, which gives
  // "(fallback)".
  EXPECT_EQ(lines->find("  built"), std::string::npos);
  EXPECT_EQ(lines->find("endpoint id"), std::string::npos);

  // Each text differs from a valid answer in one respect: a missing or mistyped "success", no
  // usable "data", a repeated member, the array form at either level, a wrong value type, or a
  // second document after the first.
  for (const char* bad :
       {R"({"data":{}})", R"({"success":true})", R"({"success":true,"data":null})",
        R"({"success":"yes","data":{}})", R"({"success":true,"success":true,"data":{}})",
        R"([true,{}])", "not json", R"({"success":true,"data":{"uptime_secs":"x"}})",
        // Null only for the optional texts; counts are whole numbers from 0; each member once.
        R"({"success":true,"data":{"build":null}})", R"({"success":true,"data":{"platform":null}})",
        R"({"success":true,"data":{"uptime_secs":1.5}})",
        R"({"success":true,"data":{"uptime_secs":-3}})",
        R"({"success":true,"data":{"active_transfers":1,"active_transfers":2}})",
        R"({"success":true,"data":{"build":"a","build":"b"}})",
        R"({"success":true,"data":["b1","0123"]})", R"({"success":true,"data":{}} {})"}) {
    EXPECT_FALSE(status_lines(bad)) << bad;
  }

  // Members are known only by their exact names; null optional texts read as none.
  lines = status_lines(
      R"({"success":true,"data":{"Build":"x","ui_build":null,"epkPendingFingerprint":null,
          "epkpending":true,"other":{"build":null}}})"
      "\n\n");
  ASSERT_TRUE(lines);
  // "Build" is not "build", so the build line has no value, and the absent commit leaves uptime as
  // the second line. The null inside "other" does no harm because unknown members are skipped, and
  // the two trailing line breaks are accepted.
  EXPECT_TRUE(lines->starts_with("  build       \n  uptime      0s\n  platform    \n")) << *lines;
  EXPECT_NE(lines->find("  ui bundle   (fallback)\n"), std::string::npos);
  // "epkpending" in lower case is an unknown member, so its true value must not bring up the key
  // notice.
  EXPECT_EQ(lines->find("TarnSignet"), std::string::npos);
}

// A manifest without a build is valid and gives an empty text; null, a number, a repeated member
// and the array form are errors.
TEST(DoctorTest, ManifestBuild) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"build":"b7","other":1})", "b7"},
      {R"({"other":1})", ""},
      {R"({"build":null})", std::nullopt},
      {R"({"build":7})", std::nullopt},
      {R"({"build":"a","build":"b"})", std::nullopt},
      {R"(["b7"])", std::nullopt},
  };
  for (const auto& [text, build] : cases) {
    Result<std::string> read = manifest_build(text);
    // An error is mapped to none and a success to a present text, so an empty build and a refused
    // manifest cannot be mistaken for each other.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, build) << text;
  }
}

// A home folder in |dir| with its configuration and data folders under it.
config::LocationContext home_in(const fs::path& dir) {
  // The folders come from this map, which keeps the user's own configuration out of the tests.
  return {config::env_from_map({{"HOME", dir.string()},
                                {"XDG_CONFIG_HOME", (dir / "config").string()},
                                {"XDG_DATA_HOME", (dir / "data").string()}}),
          std::nullopt, dir};
}

// Writes the configuration file of |ctx|.
bool write_config(const config::LocationContext& ctx, std::string_view text) {
  // The configuration folder is not there in a new home, so it is created before the file is
  // written.
  const fs::path config = config::config_path(ctx);
  return platform::ensure_directory(config.parent_path(), 0700) &&
         platform::write_file_atomically(config, text, 0600);
}

// The head of the report and the components section, with nothing installed and no cloud to
// ask (the run's URL names no scheme a request can use).
TEST(DoctorReportTest, HeadAndComponents) {
  testkit::TempDir dir;
  const config::LocationContext ctx = home_in(dir.path());
  const fs::path config = config::config_path(ctx);
  ASSERT_TRUE(write_config(
      ctx, "api_url = \"https://__TARNBECK_API_HOST__/\"\nendpoint_name = \"desk\"\n"));

  std::string out;
  run_doctor(ctx, "unknown-scheme:", false, [&out](std::string_view t) { out += t; });
  // Matches whole lines by asking for a line break on both sides. The title opens the output with
  // no break before it, so it is checked with starts_with instead.
  const auto has = [&out](const std::string& line) {
    return out.find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(
      out.starts_with("\u2550\u2550\u2550 TarnBeck Endpoint Diagnostic \u2550\u2550\u2550\n\n"))
      << out;
  EXPECT_TRUE(has("Config:       " + config.string())) << out;
  EXPECT_TRUE(has(std::string("API URL:      ") + config::kBuiltinApiUrl)) << out;
  // The run's URL differs from the configured one, which is what brings up this line.
  EXPECT_TRUE(has("    (overridden this run: unknown-scheme:)")) << out;
  EXPECT_TRUE(has("Endpoint:     desk")) << out;
  // The width 14 repeats the column width the report pads builds to; a change there must be made
  // here too.
  EXPECT_TRUE(has(fmt::format("supervisor    {:<14}  (this `tarnbeck` binary)", build_id())))
      << out;
  EXPECT_TRUE(has("              commit " + std::string(source_commit().substr(0, 12)))) << out;
  // The source revision's own time, the same the agent reports as its "commit_date".
  EXPECT_TRUE(has("              built  " + std::string(source_commit_date()))) << out;
  EXPECT_TRUE(has("agent active  (not installed)  run `tarnbeck agent install`")) << out;
  // Only the start of the line is compared, because the reason in it comes from the HTTP client.
  EXPECT_NE(out.find("\nlatest agent   (fetch failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Repair (--fix)"), std::string::npos) << out;
}

// The configured API URL the report shows is the one the commands of this run use when nothing
// overrides it, so the override line appears only for a URL given for this run.
TEST(DoctorReportTest, TheConfiguredUrlIsTheOneTheCommandsUse) {
  // Each pair holds the configured value, or none for a file without the setting, and the URL the
  // report must show. The example.test address keeps its final slash, so the report must not tidy
  // a configured URL.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, config::kBuiltinApiUrl},
      {"https://__TARNBECK_API_HOST__/", config::kBuiltinApiUrl},
      {"https://api.example.test/", "https://api.example.test/"},
      {"", ""},
  };
  for (const auto& [api_url, shown] : cases) {
    testkit::TempDir dir;
    const config::LocationContext ctx = home_in(dir.path());
    const std::string text = api_url ? fmt::format("api_url = \"{}\"\n", *api_url) : "";
    ASSERT_TRUE(write_config(ctx, text));
    // The URL is resolved by the start-up code and handed to the report, so a report that followed
    // another rule would show the override line and fail the last check.
    const std::string run_url = startup_config_and_api_url(ctx).api_url;

    std::string out;
    run_doctor(ctx, run_url, false, [&out](std::string_view t) { out += t; });
    EXPECT_NE(out.find("\nAPI URL:      " + shown + "\n"), std::string::npos) << text << out;
    EXPECT_EQ(out.find("overridden this run"), std::string::npos) << text << out;
  }
}

// The bundle line names the folder the supervisor installs the web interface into, with or
// without a configuration folder given by TARNBECK_CONFIG_DIR.
TEST(DoctorReportTest, TheBundleLineNamesTheSupervisorsBundleFolder) {
  testkit::TempDir dir;
  // The first environment leaves the configuration folder to XDG_CONFIG_HOME, the second names it
  // directly; the expected bundle folder is taken from ui_dir in both.
  const std::map<std::string, std::string, std::less<>> settings[] = {
      {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}},
      {{"HOME", dir.path().string()}, {"TARNBECK_CONFIG_DIR", (dir.path() / "given").string()}},
  };
  for (const auto& env : settings) {
    const config::LocationContext ctx{config::env_from_map(env), std::nullopt, dir.path()};
    Result<fs::path> bundle = ui_dir(ctx);
    ASSERT_TRUE(bundle);
    SCOPED_TRACE(bundle->string());
    ASSERT_TRUE(platform::ensure_directory(*bundle, 0700));
    // The spaces and the line break around the build must be gone in the report, which then pads
    // "UI7" to 14 columns.
    ASSERT_TRUE(platform::write_file_atomically(*bundle / ".build", " UI7\n", 0600));
    std::string out;
    run_doctor(ctx, "unknown-scheme:", false, [&out](std::string_view t) { out += t; });
    EXPECT_NE(out.find(fmt::format("\nui bundle     {:<14}  {}\n", "UI7", bundle->string())),
              std::string::npos)
        << out;
  }
}

// One temporary folder serves as the state folder, where the lock lies, and as the parent of the
// slot root "bin". The fixture does not create "bin", and the marker clearing is still expected to
// succeed. GoogleTest makes a new fixture, and so a new folder, for each test.
class DoctorFixTest : public ::testing::Test {
 protected:
  std::string fix() {
    std::string out;
    doctor_fix(dir_.path() / "bin", dir_.path(), [&out](std::string_view t) { out += t; });
    return out;
  }
  fs::path lock() const { return supervisor_lock_path(dir_.path()); }
  testkit::TempDir dir_;
};

// Covers the outcomes by what the lock says and by who holds it: absent, a live pid, a dead pid,
// unreadable as a pid, and held by a process.
TEST_F(DoctorFixTest, StaleAndUnparseableLocksGoLiveOnesStay) {
  EXPECT_NE(fix().find("  \u2022 no supervisor lock present\n"), std::string::npos);

  // A live process of this program keeps its lock.
  const std::uint32_t self = platform::current_process_id();
  ASSERT_TRUE(platform::write_file_atomically(lock(), std::to_string(self) + "\n", 0644));
  EXPECT_NE(fix().find("held by live pid " + std::to_string(self)), std::string::npos);
  EXPECT_TRUE(fs::exists(lock()));

  // 4294967295 is the largest 32-bit value, so it parses as a pid, surrounding white space
  // included, but names no running process.
  ASSERT_TRUE(platform::write_file_atomically(lock(), " 4294967295 \n", 0644));
  EXPECT_NE(fix().find("removed stale supervisor lock (dead pid 4294967295)"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock()));

  // 4294967296 is one above the 32-bit range, so it counts as no pid at all, like letters, a minus
  // sign or an empty file. The message then must not speak of a dead pid.
  for (const char* junk : {"abc", "-5", "4294967296", ""}) {
    ASSERT_TRUE(platform::write_file_atomically(lock(), junk, 0644));
    const std::string out = fix();
    EXPECT_NE(out.find("removed unparseable supervisor lock " + lock().string()), std::string::npos)
        << junk << out;
    EXPECT_FALSE(fs::exists(lock())) << junk;
  }
  // A lock some process holds stays, whatever it names: one being taken is still empty, and one
  // naming a pid that is gone is held by whoever took it over.
  for (const char* content : {"", "4294967295"}) {
    std::error_code ec;
    // Clears what an earlier step may have left; the error code form keeps a missing file from
    // throwing.
    fs::remove(lock(), ec);
    auto held = platform::OwnerLockFile::try_take(lock());
    ASSERT_TRUE(held && held->lock) << content;
    // The empty case skips the write, which leaves the file as taking the lock made it.
    if (*content) {
      ASSERT_TRUE(held->lock->write_content(content));
    }
    // Neither content names a live process, so the pid test cannot save the file; it stays because
    // the lock is held while the repair runs.
    const std::string out = fix();
    EXPECT_NE(out.find("left in place"), std::string::npos) << content << out;
    EXPECT_TRUE(fs::exists(lock())) << content;
    // Gives the lock up so the next round can take it again and the last repair below finds none.
    held->lock->remove();
  }
  const std::string out = fix();
  EXPECT_NE(out.find("cleared rejected-build markers (" +
                     updater::rejected_list_path(dir_.path() / "bin").string() + ")"),
            std::string::npos);
  EXPECT_NE(out.find("then re-run `tarnbeck doctor`.\n"), std::string::npos);
}

// The same path goes through missing, blank and filled, and the first two must both read as none.
TEST(DoctorFileTest, TrimmedReads) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "f";
  EXPECT_FALSE(read_trimmed_file(p));
  ASSERT_TRUE(platform::write_file_atomically(p, " \n\t", 0644));
  EXPECT_FALSE(read_trimmed_file(p));
  ASSERT_TRUE(platform::write_file_atomically(p, " b1\n", 0644));
  EXPECT_EQ(read_trimmed_file(p), "b1");
  EXPECT_TRUE(file_content_unchanged(p, "b1"));
  EXPECT_FALSE(file_content_unchanged(p, "b2"));
  // A missing file does not count as an empty one, so the comparison is false even against an
  // empty text.
  EXPECT_FALSE(file_content_unchanged(dir.path() / "missing", ""));
}

}  // namespace
}  // namespace tarnbeck::cli
