/*
 * Tests the start screen, the slot lookup, the reading of the supervisor lock and the restart
 * after new credentials. Tests that need files work in temporary directories. The supervisor tests
 * write this process's own pid to supervisor.lock and vary the program path in the context, which
 * decides whether the lock counts as a running supervisor.
 */
#include "apps/endpoint/cli/commands/start_screen.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/endpoint/cli/supervisor/service_control.h"
#include "platform/machine_facts.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

TEST(StartScreenTest, BlocksByPairingAndInstallation) {
  struct Row {
    bool paired;
    bool installed;
    std::string block;
  };
  // Spelled out by hand, so that a changed column width in the screen fails here: 12 characters of
  // command, then 14 blanks.
  const std::string run = "    tarnbeck run              Open the Desktop app\n";
  const std::string pair = "    tarnbeck pair             Pair this machine via device code\n";
  const Row rows[] = {
      {false, true, "  Agent is installed but this machine isn't paired:\n\n" + pair + run},
      {false, false,
       "  Get started:\n\n" + run + std::string(30, ' ') +
           "(it starts the daemon and downloads the agent)\n\n  Or if you prefer the terminal:\n" +
           pair + run},
      {true, false,
       "  This machine is paired. Open the Desktop app:\n\n"
       "    tarnbeck run              Opens Desktop and starts the daemon\n"},
  };
  // Three of the four flag pairs are compared as whole screens; the paired and installed one is
  // checked in pieces below.
  for (const auto& row : rows) {
    EXPECT_EQ(start_screen_text("1.2.3", row.paired, row.installed),
              "TarnBeck v1.2.3 \u2014 cross-region file transfer\n\n" + row.block +
                  "\n  Use `tarnbeck help` for all available commands.\n")
        << row.paired << row.installed;
  }
  const std::string common = start_screen_text("1", true, true);
  EXPECT_NE(common.find("  Common commands:\n\n" + run +
                        "    tarnbeck status           Show daemon + API connection status\n"),
            std::string::npos);
  // The second line break is the blank line before the closing hint, so this also checks that `ls`
  // is the last row.
  EXPECT_NE(common.find("    tarnbeck ls <endpoint>    List files on a remote endpoint\n\n"),
            std::string::npos);
}

TEST(StartScreenTest, AgentInEitherSlotCountsAsInstalled) {
  testkit::TempDir dir;
  // No slot root and a root without slots both count as not installed.
  EXPECT_FALSE(agent_installed(std::nullopt));
  EXPECT_FALSE(agent_installed(dir.path()));
  // With slot-a missing, the lookup has to go on to slot-b. The one-byte file shows that existence
  // is enough; neither its content nor its mode matters.
  std::filesystem::create_directories(dir.path() / "slot-b");
  std::ofstream(dir.path() / "slot-b" / "tarnbeck-agent") << "x";
  EXPECT_TRUE(agent_installed(dir.path()));
}

TEST(ServiceControlTest, LockPidAndHint) {
  EXPECT_EQ(lock_pid_of("1234\n"), 1234u);
  // Blanks around the number and a following line are accepted. The cases below show that zero, a
  // sign or letters directly after the digits give no pid.
  EXPECT_EQ(lock_pid_of(" 77 \nother"), 77u);
  EXPECT_EQ(lock_pid_of(""), std::nullopt);
  EXPECT_EQ(lock_pid_of("0"), std::nullopt);
  EXPECT_EQ(lock_pid_of("12ab"), std::nullopt);
  EXPECT_EQ(lock_pid_of("-5"), std::nullopt);
  EXPECT_EQ(service_hint(true), "");
  EXPECT_EQ(service_hint(false),
            "\nTo keep TarnBeck running after reboot, run:\n  sudo tarnbeck service install\n");
}

TEST(ServiceControlTest, ALockNamingAnotherProgramIsNotASupervisor) {
  testkit::TempDir dir;
  const config::LocationContext ctx{
      config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}),
      std::filesystem::path("/nonexistent/tarnbeck"), std::nullopt};
  // Here the directory holds no lock file yet; the second check below has a lock with a live pid
  // but the wrong program.
  EXPECT_EQ(running_supervisor_pid(ctx), std::nullopt);
  // This test process is alive, but it is not the program named as ours.
  std::ofstream(dir.path() / "supervisor.lock") << platform::current_process_id() << "\n";
  EXPECT_EQ(running_supervisor_pid(ctx), std::nullopt);
  EXPECT_FALSE(is_supervisor_running(ctx));
}

// New credentials restart a running supervisor through the command line's restart, whose own
// lines reach the user between the announcement and the outcome; a failed restart shows its
// outermost text. Without a supervisor the restart is not tried.
TEST(ServiceControlTest, NewCredentialsRestartTheRunningSupervisor) {
  // The context must name the program that is really running, or the pid in the lock would be
  // taken for another program and no restart would be tried.
  const auto self = platform::executable_path();
  ASSERT_TRUE(self);
  struct Row {
    const char* name;
    Result<void> restart;
    std::string out, err;
  };
  const std::string announce = "Restarting TarnBeck daemon to apply new credentials...\n";
  const std::string started = "\u2713 TarnBeck supervisor started (pid 7).\n";
  // The failing row wraps an inner spawn error in an outer text. The expected error output has the
  // outer text alone, followed by the command to try by hand.
  const Row rows[] = {
      {"restarted", ok(), announce + started + "Done. Endpoint is reconnecting.\n", ""},
      {"spawn failed",
       Error(Errc::kIo, "posix_spawn: No such file or directory")
           .wrap("Failed to spawn detached supervisor"),
       announce + started,
       "Failed to restart automatically: Failed to spawn detached supervisor\n"
       "Try manually: tarnbeck restart\n"},
  };
  for (const Row& row : rows) {
    testkit::TempDir dir;
    const config::LocationContext ctx{
        config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}), *self, std::nullopt};
    // This test program stands for the supervisor: the lock names it and it is the program.
    std::ofstream(dir.path() / "supervisor.lock") << platform::current_process_id() << "\n";
    std::string out, err;
    int restarts = 0;
    // The restart callback and the output callback append to the same string, so comparing |out|
    // checks the order of the lines as well as their text.
    apply_new_credentials(
        ctx,
        [&]() -> Result<void> {
          ++restarts;
          out += started;
          return row.restart;
        },
        [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
    EXPECT_EQ(restarts, 1) << row.name;
    EXPECT_EQ(out, row.out) << row.name;
    EXPECT_EQ(err, row.err) << row.name;
  }

  // A fresh directory without a lock: the program path matches, but there is no supervisor to
  // restart.
  testkit::TempDir dir;
  const config::LocationContext ctx{
      config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}), *self, std::nullopt};
  std::string out;
  bool restarted = false;
  apply_new_credentials(
      ctx, [&]() -> Result<void> { return restarted = true, ok(); },
      [&](std::string_view s) { out += s; }, [](std::string_view) {});
  EXPECT_FALSE(restarted);
  // Other output is allowed in this case, so the test looks just for the announcement instead of
  // demanding an empty string.
  EXPECT_EQ(out.find("Restarting TarnBeck daemon"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnbeck::cli
