#include "apps/endpoint/cli/commands/start_screen.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/endpoint/cli/supervisor/service_control.h"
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
  EXPECT_NE(common.find("    tarnbeck ls <endpoint>    List files on a remote endpoint\n\n"),
            std::string::npos);
}

TEST(StartScreenTest, AgentInEitherSlotCountsAsInstalled) {
  testkit::TempDir dir;
  EXPECT_FALSE(agent_installed(std::nullopt));
  EXPECT_FALSE(agent_installed(dir.path()));
  std::filesystem::create_directories(dir.path() / "slot-b");
  std::ofstream(dir.path() / "slot-b" / "tarnbeck-agent") << "x";
  EXPECT_TRUE(agent_installed(dir.path()));
}

TEST(ServiceControlTest, LockPidAndHint) {
  EXPECT_EQ(lock_pid_of("1234\n"), 1234u);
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
  EXPECT_EQ(running_supervisor_pid(ctx), std::nullopt);
  // This test process is alive, but it is not the program named as ours.
  std::ofstream(dir.path() / "supervisor.lock") << platform::current_process_id() << "\n";
  EXPECT_EQ(running_supervisor_pid(ctx), std::nullopt);
  auto restarted = restart_supervisor(ctx, [](std::string_view) {});
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message,
            "No supervisor running.\nStart it with: tarnbeck service run");
}

}  // namespace
}  // namespace tarnbeck::cli
