#include "apps/endpoint/cli/supervisor/agent_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/supervisor/supervisor_preflight.h"
#include "core/config/utc_time.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using updater::Slot;

std::string agent_file_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

void put_slot_program(const fs::path& root, Slot slot, const std::string& bytes,
                      const std::string& build) {
  fs::create_directories(updater::slot_dir(root, slot));
  std::ofstream(updater::slot_binary_path(root, slot)) << bytes;
  std::ofstream(updater::slot_dir(root, slot) / ".build") << build;
}

struct AgentCommandOutput {
  std::string out;
  std::string err;
  AgentCommandIo io() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

WallTime utc_at(const char* text) {
  std::optional<WallTime> t = config::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(WallTime());
}

// The record's state in its written form, and each rejected entry as label, hash (or the
// legacy mark), reason and expiry as people read dates.
TEST(AgentCommandsTest, StatusShowsTheRecordAndTheRejectedList) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  put_slot_program(root, Slot::kA, "program B1", "B1");
  put_slot_program(root, Slot::kB, "program B0", "B0");
  ASSERT_TRUE(updater::write_active_slot(root, Slot::kA));
  updater::UpdateState state;
  state.current_build = "B1";
  state.state = updater::UpdateStatus::kRolledBack;
  state.rollback_from = Slot::kB;
  ASSERT_TRUE(updater::save_update_state(root, state));
  const std::string hash = updater::sha256_hex("program B9");
  ASSERT_TRUE(updater::save_rejected_builds(
      root, {{"B9", hash, utc_at("2026-01-01T00:00:00Z"), updater::RejectReason::kFastCrash,
              utc_at("2200-01-02T03:04:05.5Z")},
             {"L1", std::nullopt, utc_at("2026-01-01T00:00:00Z"),
              updater::RejectReason::kIntegrityFail, utc_at("2200-01-02T03:04:05Z")}}));

  AgentCommandOutput c;
  const AgentSlots slots = open_agent_slots(root, "http://127.0.0.1:9");
  ASSERT_TRUE(agent_status(slots, DaemonClient(dir.path() / "no-agent.sock"), c.io()));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "Agent status:\n"
            "  Active slot: slot-a\n"
            "  Build:       B1\n"
            "  Binary:      " +
                updater::slot_binary_path(root, Slot::kA).string() +
                "\n"
                "  State:       rolled_back\n"
                "  slot-b build:  B0\n"
                "  Rollback available: slot-b\n"
                "  Rejected builds (2):\n"
                "    B9 (sha256=" +
                hash.substr(0, 12) +
                "\u2026, FastCrash) until 2200-01-02 03:04:05.500 UTC\n"
                "    L1 (label-only (legacy), IntegrityFail) until 2200-01-02 03:04:05 UTC\n"
                "  Daemon:      not running\n");
}

TEST(AgentCommandsTest, RollbackReportsOnStandardOutput) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  put_slot_program(root, Slot::kA, "program B1", "B1");
  put_slot_program(root, Slot::kB, "program B2", "B2");
  ASSERT_TRUE(updater::write_active_slot(root, Slot::kB));
  updater::UpdateState state;
  state.current_slot = Slot::kB;
  state.current_build = "B2";
  state.rollback_from = Slot::kA;
  ASSERT_TRUE(updater::save_update_state(root, state));

  AgentCommandOutput c;
  ASSERT_TRUE(rollback_agent(root, c.io()));
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out,
            "Rolling back: slot-b (B2) \u2192 slot-a (B1)\n"
            "Rollback complete. Restart the agent to use the previous build.\n");
  EXPECT_EQ(updater::read_active_slot(root), Slot::kA);
}

// A target without a ".build" becomes current with an empty label (never with the label of the
// build just rejected); the pending members and the last check stay as they were.
TEST(AgentCommandsTest, RollbackToAnUnlabelledSlotRecordsAnEmptyBuild) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  put_slot_program(root, Slot::kB, "program 1.0.1", "1.0.1");
  fs::create_directories(updater::slot_dir(root, Slot::kA));
  std::ofstream(updater::slot_binary_path(root, Slot::kA)) << "program old";
  ASSERT_TRUE(updater::write_active_slot(root, Slot::kB));
  updater::UpdateState state;
  state.current_slot = Slot::kB;
  state.current_build = "1.0.1";
  state.pending_slot = Slot::kA;
  state.pending_build = "P9";
  state.rollback_from = Slot::kA;
  state.consecutive_boot_failures = 2;
  state.last_check = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(updater::save_update_state(root, state));

  AgentCommandOutput c;
  ASSERT_TRUE(rollback_agent(root, c.io()));
  EXPECT_EQ(c.out,
            "Rolling back: slot-b (1.0.1) \u2192 slot-a ()\n"
            "Rollback complete. Restart the agent to use the previous build.\n");
  const updater::UpdateState after = updater::load_update_state(root);
  EXPECT_EQ(after.current_slot, Slot::kA);
  EXPECT_EQ(after.current_build, "");
  EXPECT_EQ(after.state, updater::UpdateStatus::kRolledBack);
  EXPECT_EQ(after.consecutive_boot_failures, 0u);
  EXPECT_FALSE(after.rollback_from);
  EXPECT_EQ(after.pending_slot, Slot::kA);
  EXPECT_EQ(after.pending_build, "P9");
  EXPECT_EQ(after.last_check, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(updater::read_active_slot(root), Slot::kA);
  EXPECT_TRUE(updater::is_build_rejected(root, "program 1.0.1"));
  EXPECT_FALSE(updater::is_build_rejected(root, "program old"));
}

// The switch is announced before anything is written: when the active marker cannot be written,
// the line naming the switch stands before the error, and the saved record already names the
// target.
TEST(AgentCommandsTest, RollbackAnnouncesTheSwitchBeforeAWriteFails) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  put_slot_program(root, Slot::kA, "program B1", "B1");
  put_slot_program(root, Slot::kB, "program B2", "B2");
  updater::UpdateState state;
  state.current_slot = Slot::kB;
  state.current_build = "B2";
  state.rollback_from = Slot::kA;
  ASSERT_TRUE(updater::save_update_state(root, state));
  // A folder with content where the marker goes: no file can be renamed over it.
  fs::create_directories(root / "active" / "held");

  AgentCommandOutput c;
  const Result<void> done = rollback_agent(root, c.io());
  ASSERT_FALSE(done);
  EXPECT_EQ(c.out, "Rolling back: slot-b (B2) \u2192 slot-a (B1)\n");
  EXPECT_EQ(updater::load_update_state(root).current_slot, Slot::kA);
  EXPECT_TRUE(updater::load_rejected_builds(root).empty());
}

// A slot holds the agent only as a file: a folder where the program goes is no program, for the
// installed check and for a rollback to it.
TEST(AgentCommandsTest, AFolderInPlaceOfTheProgramIsNoProgram) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  fs::create_directories(updater::slot_binary_path(root, Slot::kA));
  fs::create_directories(updater::slot_dir(root, Slot::kB));
  EXPECT_FALSE(any_slot_installed(root));
  put_slot_program(root, Slot::kB, "program B2", "B2");
  EXPECT_TRUE(any_slot_installed(root)) << "slot-b alone holds the program";

  updater::UpdateState state;
  state.current_slot = Slot::kB;
  state.current_build = "B2";
  state.rollback_from = Slot::kA;
  ASSERT_TRUE(updater::save_update_state(root, state));
  const std::string before = agent_file_text(root / "update-state.json");
  AgentCommandOutput c;
  const Result<void> refused = rollback_agent(root, c.io());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Rollback slot slot-a has no binary");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(agent_file_text(root / "update-state.json"), before);
}

// Seeding slot-a from the program shipped beside this one starts a new history: the record
// names slot-a idle with no slot to go back to, even when slot-a was current before (a rollback
// to it would reject the program just installed).
TEST(AgentCommandsTest, SeedingFromTheSiblingWritesAFreshRecord) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bin";
  put_slot_program(root, Slot::kA, "program B0", "B0");
  updater::UpdateState before;
  before.current_build = "B0";
  before.pending_slot = Slot::kB;
  before.pending_build = "B3";
  ASSERT_TRUE(updater::save_update_state(root, before));
  const fs::path sibling = dir.path() / "dist" / "tarnbeck-agent";
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "program B7";

  testing::internal::CaptureStderr();
  const Result<void> seeded = seed_from_sibling_agent(root, sibling, std::nullopt, "B7", false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_NE(err.find("Agent B7 installed from local binary " + sibling.string() + ".\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(agent_file_text(updater::slot_binary_path(root, Slot::kA)), "program B7");
  EXPECT_EQ(updater::read_slot_build(root, Slot::kA), "B7");
  EXPECT_EQ(updater::read_active_slot(root), Slot::kA);
  const updater::UpdateState after = updater::load_update_state(root);
  EXPECT_EQ(after.current_slot, Slot::kA);
  EXPECT_EQ(after.current_build, "B7");
  EXPECT_EQ(after.state, updater::UpdateStatus::kIdle);
  EXPECT_FALSE(after.rollback_from);
  EXPECT_FALSE(after.pending_slot);
  EXPECT_FALSE(after.pending_build);
  EXPECT_EQ(after.consecutive_boot_failures, 0u);
  EXPECT_TRUE(after.last_check);

  const fs::path missing = dir.path() / "dist" / "gone";
  const Result<void> refused = seed_from_sibling_agent(root, missing, std::nullopt, "B8", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(outer_message(refused.error()),
            "Failed to read local agent binary " + missing.string());
  EXPECT_EQ(updater::read_slot_build(root, Slot::kA), "B7");
}

}  // namespace
}  // namespace tarnbeck::cli
