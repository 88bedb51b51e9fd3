/*
 * Checks how the updater keeps two program slots, the "active" marker and the record in
 * update-state.json in step, by laying out files in a temporary folder and reading back what the
 * slot functions leave. Choosing the folder and converting the record to and from text are tested
 * on plain values, without a folder. The fixture tests seed files with put() or write_state(), run
 * steps such as activate, confirm, roll back, install or link, then compare the parsed record or
 * the raw file text. Steps inside one test build on the files left by the steps before them, so
 * their order matters.
 */
#include "core/updater/slots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/version.h"
#include "core/config/utc_time.h"
#include "core/updater/rejected.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::updater {
namespace {

namespace fs = std::filesystem;

// Makes the parent folder first, so a test can name a file inside a slot without creating the
// slot. A failed ASSERT returns from this helper alone: the test is marked failed but its later
// lines still run.
void put(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(platform::ensure_directory(p.parent_path(), 0755));
  ASSERT_TRUE(platform::write_file_atomically(p, text));
}

// A file that cannot be read becomes "<missing>", so a comparison with the expected text fails
// with a readable value and a missing file is not mistaken for an empty one.
std::string text_of_slots(const fs::path& p) {
  Result<std::string> t = platform::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Matches a substring of a line, so a caller can give the fixed start of a message and leave out
// the detail that follows it.
bool logged(const testkit::LogCapture& log, std::string_view needle) {
  std::vector<std::string> lines = log.lines();
  return std::ranges::any_of(
      lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// The root is "bin" beneath the temporary folder, not the folder itself, which leaves room beside
// it for programs and paths that must lie outside the root.
class SlotsTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "bin"; }
  // The root has to exist before a test starts, because write_active_slot() refuses a root that is
  // missing.
  void SetUp() override { ASSERT_TRUE(platform::ensure_directory(root())); }
  // Takes raw text instead of an UpdateState, so a test can also store a record that
  // update_state_text() would not produce.
  void write_state(std::string_view json) { put(root() / "update-state.json", json); }
  testkit::TempDir dir_;
};

// The cases fix the precedence: the override beats machine mode, and machine mode beats the home
// folder. The variables come from the map of the case, so a case spells out what it depends on.
TEST(SlotRootTest, FollowsOverrideModeAndHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> home;
    std::optional<fs::path> want;  // none: an error
  };
  // The override gets just "bin" appended ("/srv/x" gives "/srv/x/bin"), while the machine and
  // user folders get "tarnbeck/bin". The "user" case has no home in the context and finds it
  // through the HOME variable.
  const std::vector<Case> cases = {
      {"override, used unchanged", {{"TARNBECK_CONFIG_DIR", "/srv/x"}}, "/h", "/srv/x/bin"},
      {"empty override", {{"TARNBECK_CONFIG_DIR", ""}}, "/h", "bin"},
      {"override beats machine mode",
       {{"TARNBECK_CONFIG_DIR", "/c"}, {"TARNBECK_MACHINE_MODE", "1"}},
       "/h",
       "/c/bin"},
      {"machine mode",
       {{"TARNBECK_MACHINE_MODE", "on"}, {"ProgramData", "/pd"}},
       "/h",
       "/pd/tarnbeck/bin"},
      {"user", {{"HOME", "/home/u"}}, std::nullopt, "/home/u/.config/tarnbeck/bin"},
      {"no home at all is an error, never a shared folder", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    config::LocationContext ctx{config::env_from_map(c.vars), fs::path("/usr/bin/tarnbeck-agent"),
                                c.home};
    Result<fs::path> got = update_slots_dir(ctx);
    // The ASSERT stops the test before a failed result is dereferenced on the next line.
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// A refused record is refused as a whole; the table asks just whether parsing succeeds, and the
// values of one accepted record are checked after the loop.
TEST(UpdateStateTest, ReadsAndRefusesRecords) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Absent and null are the same for optional members, but a null build is refused because the
  // build is required. State names are case-sensitive ("Idle" fails). The failure count must fit
  // 32 unsigned bits: 4294967296 is 2^32, one more than the largest value that fits.
  const std::vector<Case> cases = {
      {"minimal, failures default to 0",
       R"({"current_slot":"slot-b","current_build":"b1","state":"activating"})", true},
      {"nulls mean absent",
       R"({"current_slot":"slot-a","current_build":"b","pending_slot":null,"pending_build":null,
           "state":"idle","rollback_from":null,"last_check":null})",
       true},
      {"unknown member ignored",
       R"({"current_slot":"slot-a","current_build":"b","state":"idle","extra":1})", true},
      {"unknown state", R"({"current_slot":"slot-a","current_build":"b","state":"Idle"})", false},
      {"unknown slot", R"({"current_slot":"slot-c","current_build":"b","state":"idle"})", false},
      {"slot as an object",
       R"({"current_slot":{"slot-b":null},"current_build":"b","state":"idle"})", false},
      {"missing build", R"({"current_slot":"slot-a","state":"idle"})", false},
      {"null build", R"({"current_slot":"slot-a","current_build":null,"state":"idle"})", false},
      {"duplicate key",
       R"({"current_slot":"slot-a","current_slot":"slot-b","current_build":"b","state":"idle"})",
       false},
      {"failures above u32",
       R"({"current_slot":"slot-a","current_build":"b","state":"idle",
           "consecutive_boot_failures":4294967296})",
       false},
      {"negative failures",
       R"({"current_slot":"slot-a","current_build":"b","state":"idle",
           "consecutive_boot_failures":-1})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_update_state(c.json).has_value(), c.ok) << c.name;
  }
  // Reuses the first case by index, so the "minimal" record has to stay at the head of the table.
  // It has no failure count, which is how the default of 0 is seen.
  Result<UpdateState> s = parse_update_state(cases[0].json);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->current_slot, Slot::kB);
  EXPECT_EQ(s->state, UpdateStatus::kActivating);
  EXPECT_EQ(s->consecutive_boot_failures, 0u);
}

// Compares whole texts, so key order, the indent of two spaces and the lack of a final newline are
// part of the expected format. A change to any of them shows up here.
TEST(UpdateStateTest, WritesKeysInOrderAndOmitsAbsentOnes) {
  // Only the build is set; slot-a, idle and 0 failures in the expected text are the defaults of
  // UpdateState. The count is written even when it is 0, unlike the optional members.
  UpdateState s;
  s.current_build = "abc";
  EXPECT_EQ(update_state_text(s),
            "{\n  \"current_slot\": \"slot-a\",\n  \"current_build\": \"abc\",\n"
            "  \"state\": \"idle\",\n  \"consecutive_boot_failures\": 0\n}");
  s.pending_slot = Slot::kB;
  s.pending_build = "p";
  s.state = UpdateStatus::kRolledBack;
  s.rollback_from = Slot::kA;
  s.consecutive_boot_failures = 2;
  s.last_check = "2026-01-01T00:00:00Z";
  EXPECT_EQ(update_state_text(s),
            "{\n  \"current_slot\": \"slot-a\",\n  \"current_build\": \"abc\",\n"
            "  \"pending_slot\": \"slot-b\",\n  \"pending_build\": \"p\",\n"
            "  \"state\": \"rolled_back\",\n  \"rollback_from\": \"slot-a\",\n"
            "  \"consecutive_boot_failures\": 2,\n  \"last_check\": \"2026-01-01T00:00:00Z\"\n}");
  // The optional members are filled by now, so the round trip would show one that is written but
  // not read back.
  EXPECT_EQ(parse_update_state(update_state_text(s)).value(), s);
  // The name for logs is a different spelling from the "rolled_back" stored in the record; the two
  // must not be swapped.
  EXPECT_EQ(status_debug_name(UpdateStatus::kRolledBack), "RolledBack");
}

// Loading does not report failure to its caller: it hands out the default record. Whether the file
// was absent or unreadable as a record shows only in the log.
TEST_F(SlotsTest, LoadFallsBackToDefault) {
  testkit::LogCapture log;
  EXPECT_EQ(load_update_state(root()), default_update_state());
  // The default record claims the build of the running program, so the comparison holds without a
  // build id fixed in the test.
  EXPECT_EQ(default_update_state().current_build, build_id());
  // This has to come before the corrupt record is written, since the same capture is searched
  // again for the "[Updater]" message afterwards.
  EXPECT_FALSE(logged(log, "[Updater]")) << "a missing file is silent";
  write_state("");
  EXPECT_EQ(load_update_state(root()), default_update_state());
  EXPECT_TRUE(logged(log, "[Updater] Corrupt update-state.json: "));
  EXPECT_EQ(text_of_slots(root() / "update-state.json"), "") << "left untouched";
}

// Whitespace around a marker is dropped, but the name itself must match exactly: "  slot-b "
// selects slot-b, while "Slot-B" falls back to slot-a.
TEST_F(SlotsTest, MarkerFilesAreTrimmedAndExact) {
  struct Case {
    std::optional<std::string> active;  // none: no file
    Slot want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, Slot::kA},
                                         {"slot-b\n", Slot::kB},
                                         {"  slot-b ", Slot::kB},
                                         {"Slot-B", Slot::kA},
                                         {"", Slot::kA},
                                         {"slot-a", Slot::kA}}) {
    // Clears the marker of the previous round, so a case without a file really has none wherever
    // it stands in the table. The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove(root() / "active", ec);
    if (c.active) put(root() / "active", *c.active);
    EXPECT_EQ(read_active_slot(root()), c.want) << c.active.value_or("<none>");
  }
  // A build file holding nothing but whitespace counts as no build id, not as an empty one.
  put(root() / "slot-a" / ".build", " \n\t");
  EXPECT_EQ(read_slot_build(root(), Slot::kA), std::nullopt);
  put(root() / "slot-a" / ".build", "abc123\n");
  EXPECT_EQ(read_slot_build(root(), Slot::kA), "abc123");
  ASSERT_TRUE(write_active_slot(root(), Slot::kB));
  // The marker is written without a newline, although the reader accepts one.
  EXPECT_EQ(text_of_slots(root() / "active"), "slot-b");
  EXPECT_FALSE(write_active_slot(dir_.path() / "missing", Slot::kA)) << "root is never created";
}

// The members that confirming resets are seeded away from their reset values, so a reset that did
// not happen is visible. The state goes from activating to idle, the rollback slot is dropped and
// the count goes from 2 to 0; the pending download and the last check must survive.
TEST_F(SlotsTest, ConfirmOnlyTouchesItsMembers) {
  write_state(R"({"current_slot":"slot-b","current_build":"new","pending_slot":"slot-a",
    "pending_build":"p9","state":"activating","rollback_from":"slot-a",
    "consecutive_boot_failures":2,"last_check":"t"})");
  ASSERT_TRUE(confirm_update(root()));
  UpdateState s = load_update_state(root());
  EXPECT_EQ(s.state, UpdateStatus::kIdle);
  EXPECT_EQ(s.rollback_from, std::nullopt);
  EXPECT_EQ(s.consecutive_boot_failures, 0u);
  EXPECT_EQ(s.current_slot, Slot::kB);
  EXPECT_EQ(s.current_build, "new");
  EXPECT_EQ(s.pending_slot, Slot::kA);
  EXPECT_EQ(s.pending_build, "p9");
  EXPECT_EQ(s.last_check, "t");
}

// Follows one update through its life: activation of slot-b, three failed boots, a refused
// rollback, a rollback that works, and a second one with nowhere to go. The parts share the same
// root, so none can be moved or run alone.
TEST_F(SlotsTest, ActivateBootFailuresAndRollback) {
  put(root() / "slot-a" / ".build", "aaa");
  put(root() / "slot-b" / ".build", "bbb");
  write_state(R"({"current_slot":"slot-a","current_build":"aaa","pending_slot":"slot-b",
    "pending_build":"bbb","state":"downloaded","last_check":"t"})");
  // Activation takes the new build id from slot-b's ".build" file and records the slot it leaves
  // as the rollback target. It clears the pending pair and moves the "active" marker along with
  // the record.
  ASSERT_TRUE(activate_slot(root(), Slot::kB));
  UpdateState s = load_update_state(root());
  EXPECT_EQ(s.current_slot, Slot::kB);
  EXPECT_EQ(s.current_build, "bbb");
  EXPECT_EQ(s.rollback_from, Slot::kA);
  EXPECT_EQ(s.state, UpdateStatus::kActivating);
  EXPECT_EQ(s.pending_slot, std::nullopt);
  EXPECT_EQ(s.pending_build, std::nullopt);
  EXPECT_EQ(s.last_check, "t");
  EXPECT_EQ(read_active_slot(root()), Slot::kB);

  // The third failure after a reset asks for a rollback because a rollback slot is known.
  EXPECT_EQ(record_boot_failure(root()).value(), false);
  EXPECT_EQ(record_boot_failure(root()).value(), false);
  // The count carries over between the calls: the first and second failures answer false, the
  // third answers true. The answer is a request only; the rollback itself is a separate call.
  EXPECT_EQ(record_boot_failure(root()).value(), true);

  // The rollback target must hold a program: nothing is written while it has none.
  const std::string activated = text_of_slots(root() / "update-state.json");
  // At this point the slots hold ".build" files but no program, so a build id alone does not make
  // slot-a a usable target.
  Result<Rollback> empty = rollback_slot(root());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Rollback slot slot-a has no binary");
  EXPECT_EQ(text_of_slots(root() / "update-state.json"), activated);

  // The two programs need different contents, because the rejected list is checked below by
  // content: equal bytes would make both of them rejected.
  put(root() / "slot-a" / "tarnbeck-agent", "program a");
  put(root() / "slot-b" / "tarnbeck-agent", "program b");
  Result<Rollback> back = rollback_slot(root());
  ASSERT_TRUE(back) << back.error().to_string();
  // The result names both sides of the switch, with the build ids of the slots: from slot-b and
  // "bbb" to slot-a and "aaa".
  EXPECT_EQ(back->from, Slot::kB);
  EXPECT_EQ(back->from_build, "bbb");
  EXPECT_EQ(back->to, Slot::kA);
  EXPECT_EQ(back->to_build, "aaa");
  s = load_update_state(root());
  EXPECT_EQ(s.current_slot, Slot::kA);
  EXPECT_EQ(s.current_build, "aaa");
  EXPECT_EQ(s.state, UpdateStatus::kRolledBack);
  // The rollback slot is cleared with the switch, so a rollback cannot bounce back into the
  // program that just failed. The refusal of the second rollback below rests on this.
  EXPECT_EQ(s.rollback_from, std::nullopt);
  EXPECT_EQ(s.consecutive_boot_failures, 0u);
  EXPECT_EQ(text_of_slots(root() / "active"), "slot-a");
  // The program left behind is on the rejected list by its content, for thirty days.
  std::vector<RejectedEntry> rejected = load_rejected_builds(root());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].labeled_sha, "bbb");
  // The entry carries two identities: the build id as a label and the hash of the program's bytes.
  EXPECT_EQ(rejected[0].sha256, sha256_hex("program b"));
  EXPECT_EQ(rejected[0].reason, RejectReason::kRollbackTriggered);
  EXPECT_TRUE(is_build_rejected(root(), "program b"));
  EXPECT_FALSE(is_build_rejected(root(), "program a"));

  // No rollback slot: an error, nothing written; failures never ask for a rollback.
  const std::string before = text_of_slots(root() / "update-state.json");
  // The first rollback used up the rollback slot, so this one fails although both slots still hold
  // a program.
  Result<Rollback> again = rollback_slot(root());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "No rollback slot available. Both slots may have the same build, or no previous "
            "update was performed.");
  EXPECT_EQ(text_of_slots(root() / "update-state.json"), before);
  // Four calls go past the third failure, which asked for a rollback earlier; without a rollback
  // slot the answer stays false.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record_boot_failure(root()).value(), false);

  // Writes the marker explicitly, so that clearing has a file to remove whatever the earlier steps
  // left. The second clear further down then runs without one.
  ASSERT_TRUE(write_rejected_marker(root(), "bbb"));
  ASSERT_TRUE(clear_rejected_marker(root()));
  EXPECT_FALSE(fs::exists(root() / "rejected"));
  EXPECT_TRUE(clear_rejected_marker(root())) << "no marker is not an error";
}

// Without a ".build" file in the new slot, the record moves to slot-b but keeps the old build id,
// and the activation still succeeds.
TEST_F(SlotsTest, ActivateIntoSlotWithoutBuildKeepsCurrentBuild) {
  write_state(R"({"current_slot":"slot-a","current_build":"old","state":"idle"})");
  ASSERT_TRUE(activate_slot(root(), Slot::kB));
  UpdateState s = load_update_state(root());
  EXPECT_EQ(s.current_build, "old");
  EXPECT_EQ(s.current_slot, Slot::kB);
  EXPECT_EQ(read_active_slot(root()), Slot::kB);
}

// A fresh install replaces the record whole: nothing pending, no rollback slot, and the time of
// the install with the fewest fraction digits that hold it.
TEST_F(SlotsTest, InstallAsCurrentWritesAFreshRecord) {
  // The old record is filled with a pending build, a rollback slot and failures, so a member
  // carried over into the new record would break the exact text comparison below.
  write_state(R"({"current_slot":"slot-a","current_build":"B1","pending_slot":"slot-b",)"
              R"("pending_build":"B4","state":"activating","rollback_from":"slot-a",)"
              R"("consecutive_boot_failures":2})");
  // The input's "Z" comes back as "+00:00". The fraction keeps nine digits, three or none in these
  // cases; 250 milliseconds stay ".250" and are not shortened to ".25".
  const struct {
    const char* at;
    const char* written;
  } times[] = {
      {"2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.123456789+00:00"},
      {"2026-03-04T05:06:07.250Z", "2026-03-04T05:06:07.250+00:00"},
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07+00:00"},
  };
  // The rounds share one root, so the second and third install over the record of the round before
  // and must still replace it whole.
  for (const auto& t : times) {
    SCOPED_TRACE(t.at);
    const std::optional<WallTime> at = config::parse_rfc3339(t.at);
    ASSERT_TRUE(at);
    ASSERT_TRUE(install_as_current(root(), Slot::kB, "B5", *at));
    EXPECT_EQ(text_of_slots(root() / "active"), "slot-b");
    EXPECT_EQ(text_of_slots(root() / "update-state.json"),
              std::string("{\n  \"current_slot\": \"slot-b\",\n  \"current_build\": \"B5\",\n"
                          "  \"state\": \"idle\",\n  \"consecutive_boot_failures\": 0,\n"
                          "  \"last_check\": \"") +
                  t.written + "\"\n}");
  }
}

// The record is written before "active": when the record cannot be written, a fresh install
// leaves "active" as it was, so the two never name different slots.
TEST_F(SlotsTest, InstallAsCurrentThatCannotWriteTheRecordLeavesActive) {
  put(root() / "active", "slot-a");
  // A folder with a child stands where the record belongs. A file can neither be opened for
  // writing there nor renamed over it, which makes the write fail even for root, where permission
  // bits would not.
  std::filesystem::create_directories(root() / "update-state.json" / "in-the-way");
  const std::optional<WallTime> at = config::parse_rfc3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(at);
  // The install asks for slot-b while the marker says slot-a, so a marker written too early would
  // be seen in the next line.
  EXPECT_FALSE(install_as_current(root(), Slot::kB, "B5", *at));
  EXPECT_EQ(text_of_slots(root() / "active"), "slot-a");
}

// Starts from a record written by hand instead of an activation, which allows a rollback target
// whose build id is unknown.
TEST_F(SlotsTest, RollbackMarksTheLeftBuildAndKeepsAnUnknownTargetBuild) {
  write_state(R"({"current_slot":"slot-b","current_build":"bbb","state":"activating",)"
              R"("rollback_from":"slot-a","consecutive_boot_failures":3})");
  // The program alone is enough for slot-a to be accepted as a target; the missing ".build" file
  // affects just the build id in the record.
  put(root() / "slot-a" / "tarnbeck-agent", "program a");  // no ".build"
  put(root() / "slot-b" / "tarnbeck-agent", "program b");
  ASSERT_TRUE(rollback_slot(root()));
  const UpdateState s = load_update_state(root());
  EXPECT_EQ(s.current_slot, Slot::kA);
  EXPECT_EQ(s.current_build, "bbb") << "no build id recorded for slot-a: the record's stays";
  EXPECT_EQ(s.state, UpdateStatus::kRolledBack);
  EXPECT_EQ(text_of_slots(root() / "active"), "slot-a");
  // The marker names the build that was left, by its build id. Here the record's build stays "bbb"
  // too, so marker and record agree on the id although the slot has changed.
  EXPECT_EQ(read_rejected_marker(root()), "bbb");
  EXPECT_TRUE(is_marked_rejected(root(), "bbb"));
}

// Bootstrapping fills slot-a from a program outside the root and makes it active; installing a
// build later fills the other slot without switching to it.
TEST_F(SlotsTest, InstallAndBootstrap) {
  put(dir_.path() / "prog", "ELF-bytes");
  ASSERT_TRUE(bootstrap_slots(root(), dir_.path() / "prog"));
  EXPECT_EQ(text_of_slots(slot_binary_path(root(), Slot::kA)), "ELF-bytes");
  // The copied program is labelled with the build id of the running program, as the bootstrap call
  // is given no id of its own.
  EXPECT_EQ(read_slot_build(root(), Slot::kA), std::string(build_id()));
  EXPECT_EQ(read_active_slot(root()), Slot::kA);
  EXPECT_EQ(load_update_state(root()), default_update_state());
  EXPECT_TRUE(slot_is_complete(root(), Slot::kA));
  // Slot-b has been given nothing yet, so it is incomplete but is still the inactive slot:
  // inactive_slot() says which slot is not active, not whether it can run.
  EXPECT_FALSE(slot_is_complete(root(), Slot::kB));
  EXPECT_EQ(inactive_slot(root()), Slot::kB);

  // A program without ".build" in either slot already counts: bootstrap leaves everything.
  testkit::TempDir other;
  // The second root is a fresh temporary folder used directly, so nothing from the bootstrap above
  // can influence it.
  const fs::path r2 = other.path();
  put(slot_binary_path(r2, Slot::kB), "x");
  ASSERT_TRUE(bootstrap_slots(r2, dir_.path() / "prog"));
  EXPECT_FALSE(fs::exists(slot_binary_path(r2, Slot::kA)));
  // The record is not written either: bootstrap backs out as a whole, not just for the slot that
  // is filled.
  EXPECT_FALSE(fs::exists(r2 / "update-state.json"));

  ASSERT_TRUE(install_build(root(), Slot::kB, "v2", "b2"));
  EXPECT_EQ(inactive_slot_build(root()), "b2");
  // The active build is unchanged after the install into slot-b; going over to "b2" would take a
  // separate activation.
  EXPECT_EQ(active_build(root()), std::string(build_id()));
}

// Covers both directions of replacement in one slot: a link over a copied program, then a copied
// program over the link.
TEST_F(SlotsTest, LinkedBuildRunsTheProgramInPlace) {
  const fs::path program = dir_.path() / "build" / "tarnbeck-agent";
  put(program, "ELF-bytes");
  // A copied program in the slot first: the link replaces it, and a later install replaces the
  // link without writing through it into the linked program.
  ASSERT_TRUE(install_build(root(), Slot::kA, "old", "b0"));
  ASSERT_TRUE(link_build(root(), Slot::kA, program, "b1"));
  const fs::path slot_program = slot_binary_path(root(), Slot::kA);
  EXPECT_TRUE(fs::is_symlink(slot_program));
  // The link holds the path exactly as it was given. Reading the slot's program therefore yields
  // the bytes of the program in the build folder.
  EXPECT_EQ(fs::read_symlink(slot_program), program);
  EXPECT_EQ(text_of_slots(slot_program), "ELF-bytes");
  EXPECT_EQ(read_slot_build(root(), Slot::kA), "b1");
  EXPECT_TRUE(slot_is_complete(root(), Slot::kA));
  // The temporary name beside the program must be gone once linking has succeeded.
  EXPECT_FALSE(fs::exists(fs::path(slot_program.string() + ".link-tmp")));

  ASSERT_TRUE(install_build(root(), Slot::kA, "new", "b2"));
  EXPECT_FALSE(fs::is_symlink(slot_program));
  EXPECT_EQ(text_of_slots(slot_program), "new");
  // Proves that the install replaced the link itself: writing through it would have left "new" in
  // the build folder's program.
  EXPECT_EQ(text_of_slots(program), "ELF-bytes");
}

// A notice needs four things at once: a program in the active slot, a known path of our own, that
// path outside the root, and a build id different from the active slot's. The lines below take
// these away one at a time.
TEST_F(SlotsTest, RedirectNotice) {
  put(root() / "slot-b" / "tarnbeck-agent", "x");
  put(root() / "slot-b" / ".build", "other");
  put(root() / "active", "slot-b");
  const fs::path outside = dir_.path() / "elsewhere" / "tarnbeck-agent";
  EXPECT_EQ(redirect_notice(root(), outside, "mine"),
            "[Updater] Redirecting to active slot build other (we are mine)");
  // Our path is in slot-a while slot-b is active: being beneath the root is enough to suppress the
  // notice, even in the inactive slot.
  EXPECT_EQ(redirect_notice(root(), root() / "slot-a" / "tarnbeck-agent", "mine"), std::nullopt)
      << "already runs from a slot";
  EXPECT_EQ(redirect_notice(root(), outside, "other"), std::nullopt) << "same build";
  // With our own path unknown there is no notice, though the builds differ.
  EXPECT_EQ(redirect_notice(root(), std::nullopt, "mine"), std::nullopt);
  // A sibling whose name only starts like the root is outside it.
  const fs::path sibling = dir_.path() / "bin2" / "tarnbeck-agent";
  // "bin2" begins with the same letters as the root's "bin", so comparing the paths as plain text
  // prefixes would wrongly take it for the inside.
  EXPECT_TRUE(redirect_notice(root(), sibling, "mine").has_value());
  // Slot-a was given no program in this test, so making it active leaves nothing to redirect to.
  put(root() / "active", "slot-a");
  EXPECT_EQ(redirect_notice(root(), outside, "mine"), std::nullopt) << "no program in slot-a";
}

}  // namespace
}  // namespace tarnbeck::updater
