#include "apps/endpoint/cli/commands/uninstall_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/desktop_install_dir.h"
#include "platform/child_process.h"
#include "platform/machine_facts.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using Kind = InstallKind::Kind;

config::LocationContext context(Vars vars, std::optional<fs::path> exe = std::nullopt) {
  return config::LocationContext{config::env_from_map(std::move(vars)), std::move(exe),
                                 std::nullopt};
}

void write_uninstall_command(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UninstallTest, InstallKindFromTheProgramsPath) {
  struct Row {
    std::optional<fs::path> path;
    Vars env;
    InstallKind kind;
  };
  const Row rows[] = {
      {"/opt/homebrew/bin/tarnbeck", {}, {Kind::kHomebrew, "tarnbeck"}},
      {"/home/u/.linuxbrew/Cellar/tarnbeck-staging/1.0/bin/tarnbeck",
       {{"TARNBECK_BREW_FORMULA", "other"}},
       {Kind::kHomebrew, "tarnbeck-staging"}},
      {"/usr/local/Cellar/tarnbeck/1.0/bin/tarnbeck",
       {{"TARNBECK_BREW_FORMULA", "other"}},
       {Kind::kHomebrew, "tarnbeck"}},
      {"/opt/homebrew/bin/tarnbeck",
       {{"TARNBECK_BREW_FORMULA", "tb-nightly"}},
       {Kind::kHomebrew, "tb-nightly"}},
      {"/opt/homebrew/bin/tarnbeck",
       {{"TARNBECK_BREW_FORMULA", "  "}},
       {Kind::kHomebrew, "tarnbeck"}},
      {"/var/packages/TarnBeck/target/bin/tarnbeck", {}, {Kind::kSynology, ""}},
      {"/usr/bin/tarnbeck", {}, {Kind::kSystemPackage, ""}},
      {"/usr/local/bin/tarnbeck", {}, {Kind::kSystemPackage, ""}},
      {"/opt/tarnbeck/tarnbeck", {}, {Kind::kUnknown, ""}},
      {std::nullopt, {}, {Kind::kUnknown, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.value_or("(none)").string());
    EXPECT_EQ(detect_install_kind(row.path, config::env_from_map(row.env)), row.kind);
  }
  EXPECT_EQ(removal_hint({Kind::kUnknown, ""}, fs::path("/opt/t/tarnbeck")),
            "\nTo finish, remove the tarnbeck CLI itself:\n  rm /opt/t/tarnbeck\n");
  EXPECT_NE(removal_hint({Kind::kUnknown, ""}, std::nullopt).find("Couldn't determine"),
            std::string::npos);
  EXPECT_EQ(purge_plan_line({Kind::kHomebrew, "tarnbeck"}),
            "  \u2022 brew uninstall tarnbeck (CLI removed automatically)\n");
}

TEST(UninstallTest, OnlyPlainYesAnswersGoAhead) {
  for (const char* yes : {"y", "Y", "yes", "YES", "  y \t", " YES\r"}) {
    EXPECT_TRUE(confirms_uninstall(yes)) << yes;
  }
  for (const char* no : {"Yes", "yY", "yy", "", "n", "no", "yes please"}) {
    EXPECT_FALSE(confirms_uninstall(no)) << no;
  }
}

TEST(UninstallTest, SupervisorCommandLines) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(runs_supervisor(Args{"/usr/bin/tarnbeck", "service", "run"}));
  EXPECT_TRUE(runs_supervisor(Args{"tarnbeck", "SERVICE", "RUN", "--machine"}));
  EXPECT_TRUE(runs_supervisor(Args{"tarnbeck", "service   run"}));
  EXPECT_TRUE(runs_supervisor(Args{"tarnbeck", "-v", "service", "run", "--with-web"}));
  EXPECT_FALSE(runs_supervisor(Args{"tarnbeck", "status"}));
  EXPECT_FALSE(runs_supervisor(Args{"tarnbeck", "service", "start"}));
  EXPECT_FALSE(runs_supervisor(Args{"tarnbeck", "service", "running"}));
  EXPECT_FALSE(runs_supervisor(Args{"tarnbeck", "myservice", "run"}));
  EXPECT_FALSE(runs_supervisor(Args{"tarnbeck", "servicerun"}));
  EXPECT_FALSE(runs_supervisor(Args{}));
}

TEST(UninstallTest, ConfigDirectoryIgnoresTheOverride) {
  EXPECT_EQ(default_config_dir(context({{"TARNBECK_MACHINE_MODE", "yes"},
                                        {"ProgramData", "/pd"},
                                        {"TARNBECK_CONFIG_DIR", "/c"}})),
            fs::path("/pd/tarnbeck"));
  EXPECT_EQ(default_config_dir(context({{"XDG_CONFIG_HOME", "/x"}, {"TARNBECK_CONFIG_DIR", "/c"}})),
            fs::path("/x/tarnbeck"));
  EXPECT_EQ(default_config_dir(context({})), std::nullopt);
  EXPECT_EQ(config::desktop_install_dir(context({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}).env),
            fs::path("/d/TarnBeck"));
  EXPECT_EQ(config::desktop_install_dir(context({{"HOME", "/h"}}).env),
            fs::path("/h/.local/share/TarnBeck"));
  EXPECT_EQ(config::desktop_install_dir(context({}).env), std::nullopt);
}

TEST(UninstallTest, RemovePathTakesTreesFilesAndLinksButNeverALinksTarget) {
  testkit::TempDir dir;
  EXPECT_TRUE(remove_path(dir.path() / "missing"));
  write_uninstall_command(dir.path() / "file", "x");
  EXPECT_TRUE(remove_path(dir.path() / "file"));
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
  write_uninstall_command(dir.path() / "tree" / "a" / "b", "x");
  EXPECT_TRUE(remove_path(dir.path() / "tree"));
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));

  write_uninstall_command(dir.path() / "keep" / "precious", "x");
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "TarnBeck");
  EXPECT_TRUE(remove_path(dir.path() / "TarnBeck"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "TarnBeck")));
  EXPECT_TRUE(fs::exists(dir.path() / "keep" / "precious"));

  // The desktop install directory: removed when there, no error when it is not.
  write_uninstall_command(dir.path() / "desktop" / "tarnbeck-desktop", "x");
  EXPECT_TRUE(remove_desktop_install_dir(dir.path() / "desktop").value_or(false));
  EXPECT_FALSE(fs::exists(dir.path() / "desktop"));
  EXPECT_FALSE(remove_desktop_install_dir(dir.path() / "desktop").value_or(true));
  EXPECT_FALSE(remove_desktop_install_dir(std::nullopt).value_or(true));

  // A folder whose parent may not be changed.
  if (platform::effective_uid() != 0) {
    write_uninstall_command(dir.path() / "locked" / "inner" / "f", "x");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto failed = remove_path(dir.path() / "locked" / "inner");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context.back(),
              "Failed to remove " + (dir.path() / "locked" / "inner").string());
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
}

// Copies of `sleep` standing in for an agent in this installation's slot, one elsewhere, and a
// process whose id is planted in the supervisor lock.
TEST(UninstallTest, EndsOnlyThisInstallationsAgentsAndNeverALockedForeignPid) {
  testkit::TempDir dir;
  const fs::path slots = dir.path() / "config" / "bin";
  const fs::path ours = slots / "slot-a" / "tarnbeck-agent";
  const fs::path theirs = dir.path() / "other" / "bin" / "slot-a" / "tarnbeck-agent";
  for (const fs::path& p : {ours, theirs}) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p);
  }
  auto agent = platform::ChildProcess::spawn(ours, {"300"}, {});
  auto other = platform::ChildProcess::spawn(theirs, {"300"}, {});
  auto planted = platform::ChildProcess::spawn("/bin/sleep", {"300"}, {});
  ASSERT_TRUE(agent && other && planted);
  write_uninstall_command(dir.path() / "config" / "supervisor.lock",
                          std::to_string(planted->pid()));

  const fs::path self = *platform::process_executable(platform::current_process_id());
  EXPECT_FALSE(stop_supervisor_by_lock(dir.path() / "config", self));
  kill_supervisors_and_agents(self, dir.path() / "config");

  auto ended = agent->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 128 + 9);
  EXPECT_EQ(*other->try_wait(), std::nullopt);
  EXPECT_EQ(*planted->try_wait(), std::nullopt);
  other->kill();
  planted->kill();
}

TEST(UninstallTest, CancelledUnlessConfirmedAndTheConfigurationGoesWhenConfirmed) {
  testkit::TempDir dir;
  const fs::path config = dir.path() / "xdg" / "tarnbeck";
  write_uninstall_command(config / "config.toml", "web_port = 1\n");
  const config::LocationContext ctx =
      context({{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
               {"XDG_DATA_HOME", (dir.path() / "data").string()},
               {"TARNBECK_SYSTEMD_UNIT_DIR", (dir.path() / "units").string()}},
              fs::path("/opt/tarnbeck/tarnbeck"));
  std::string out;
  std::string err;
  std::optional<std::string> answer;
  bool asked = false;
  const UninstallIo io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; },
                       [&]() -> Result<std::optional<std::string>> {
                         asked = true;
                         return answer;
                       }};

  answer = "Yes";
  ASSERT_TRUE(run_uninstall(ctx, false, false, io));
  EXPECT_EQ(err,
            "This will remove TarnBeck from this machine:\n"
            "  \u2022 Unpair this endpoint from your organization (removes it from the "
            "dashboard)\n"
            "  \u2022 Stop the supervisor + agent daemon\n"
            "  \u2022 Remove config / agent slots / logs at " +
                config.string() +
                "\n\nNote: this does NOT remove the tarnbeck CLI itself. Pass --purge to also do "
                "that.\n\nProceed? [y/N] Cancelled.\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(config / "config.toml"));

  answer = std::nullopt;  // end of input
  err.clear();
  ASSERT_TRUE(run_uninstall(ctx, false, false, io));
  EXPECT_TRUE(err.ends_with("Cancelled.\n"));

  answer = " y ";
  err.clear();
  ASSERT_TRUE(run_uninstall(ctx, false, false, io));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(out, "\u2713 Removed " + config.string() +
                     "\n\nTo finish, remove the tarnbeck CLI itself:\n  rm /opt/tarnbeck/tarnbeck\n"
                     "\n\u2713 TarnBeck uninstall complete.\n");
  // No endpoint token: no unpair line, but the trace line that precedes the attempt.
  EXPECT_NE(err.find("[UNPAIR-TRACE] CLI uninstall: removing config dir"), std::string::npos);

  asked = false;
  out.clear();
  err.clear();
  auto failing = io;
  failing.read_line = []() -> Result<std::optional<std::string>> {
    return Error(Errc::kIo, "closed");
  };
  auto failed = run_uninstall(ctx, false, false, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Failed to read confirmation: closed");

  ASSERT_TRUE(run_uninstall(ctx, true, false, io));  // --yes never reads
  EXPECT_FALSE(asked);

  // Without a home there is no configuration to tell: nothing is guessed, asked or removed.
  err.clear();
  auto homeless = run_uninstall(
      context({{"TARNBECK_SYSTEMD_UNIT_DIR", (dir.path() / "units").string()}}), true, false, io);
  ASSERT_FALSE(homeless);
  EXPECT_TRUE(homeless.error().message.starts_with("cannot tell which configuration to remove"));
  EXPECT_EQ(err, "");
}

// Sets or clears the immutable attribute of |path| with chattr; false where the tool, the file
// system or the account cannot.
bool set_immutable(const fs::path& path, bool on) {
  platform::SpawnOptions options;
  options.wait = true;
  options.null_output = true;
  Result<int> status =
      platform::spawn_process("chattr", {on ? "+i" : "-i", path.string()}, options);
  return status && *status == 0;
}

// A folder that cannot be removed is named once in its failure line, with the system's reason;
// the other folders still go.
TEST(UninstallTest, AFolderThatCannotGoIsReportedOnceAndTheRestIsRemoved) {
  testkit::TempDir dir;
  const fs::path config = dir.path() / "xdg" / "tarnbeck";
  const fs::path desktop = dir.path() / "data" / "TarnBeck";
  write_uninstall_command(config / "config.toml", "web_port = 1\n");
  write_uninstall_command(desktop / "pinned", "x");
  if (!set_immutable(desktop / "pinned", true)) {
    GTEST_SKIP() << "chattr cannot make a file immutable here (tool, file system or account)";
  }
  struct Unpin {
    fs::path path;
    ~Unpin() { (void)set_immutable(path, false); }
  } unpin{desktop / "pinned"};
  const config::LocationContext ctx =
      context({{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
               {"XDG_DATA_HOME", (dir.path() / "data").string()},
               {"TARNBECK_SYSTEMD_UNIT_DIR", (dir.path() / "units").string()}},
              fs::path("/opt/tarnbeck/tarnbeck"));
  std::string out;
  const UninstallIo io{[&](std::string_view s) { out += s; }, [](std::string_view) {},
                       []() -> Result<std::optional<std::string>> { return std::nullopt; }};
  ASSERT_TRUE(run_uninstall(ctx, true, false, io));
  const std::string failed = "\u2717 Failed to remove " + desktop.string() + ": ";
  const auto at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string reason =
      out.substr(at + failed.size(), out.find('\n', at) - at - failed.size());
  EXPECT_EQ(reason, std::error_code(EPERM, std::generic_category()).message()) << out;
  EXPECT_EQ(out.find("Failed to remove", at + failed.size()), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(desktop / "pinned"));
  EXPECT_NE(out.find("\u2713 Removed " + config.string() + "\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(out.ends_with("\u2713 TarnBeck uninstall complete.\n")) << out;
}

}  // namespace
}  // namespace tarnbeck::cli
