#include "apps/endpoint/desktop/dialogs.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A stand-in program that records its arguments (NUL-terminated) and ends with |status|.
fs::path recorder(const testkit::TempDir& dir, const std::string& name, int status) {
  const fs::path p = dir / name;
  const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir / name).string() +
                             ".args'\nexit " + std::to_string(status) + "\n";
  EXPECT_TRUE(platform::write_file_atomically(p, script, 0755));
  return p;
}

std::optional<Args> recorded(const fs::path& program) {
  auto text = platform::read_file(program.string() + ".args");
  if (!text) return std::nullopt;
  Args out;
  std::string cur;
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

TEST(DialogsTest, BoxesPassTheMessageAsOneArgument) {
  const std::string msg = "It's \"quoted\" <b>bold</b>\n\n$(touch x); `id`";
  EXPECT_EQ(ask_yes_no_args(msg),
            (Args{"--question", "--title=TarnBeck", "--no-markup", "--text=" + msg}));
  EXPECT_EQ(confirm_warning_args("a\n\nb"), (Args{"--question", "--title=TarnBeck", "--no-markup",
                                                  "--text=a  b", "--icon-name=dialog-warning"}));
  EXPECT_EQ(show_info_args("a\nb\r"),
            (Args{"--info", "--title=TarnBeck", "--no-markup", "--text=a b\r"}));
}

TEST(DialogsTest, AnswersComeFromTheExitStatus) {
  testkit::TempDir dir;
  struct Case {
    int status;
    bool yes;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{5, false}}) {
    DialogTools tools{recorder(dir, "zenity", c.status), dir / "pkexec"};
    EXPECT_EQ(ask_yes_no(tools, "Install?"), c.yes) << c.status;
    EXPECT_EQ(ask_question(tools, "Install?"), c.yes ? BoxAnswer::kYes : BoxAnswer::kNo);
    EXPECT_EQ(confirm_warning(tools, "Remove?"), c.yes) << c.status;
    show_info(tools, "Done");  // returns whatever the status
    EXPECT_EQ(recorded(tools.zenity)->front(), "--info");
  }
  // No program to start: No, and nothing else happens; the question says it was not shown.
  DialogTools missing{dir / "no-such-zenity", dir / "no-such-pkexec"};
  EXPECT_FALSE(ask_yes_no(missing, "Install?"));
  EXPECT_EQ(ask_question(missing, "Install?"), BoxAnswer::kNotShown);
  EXPECT_FALSE(confirm_warning(missing, "Remove?"));
  show_info(missing, "Done");
}

TEST(DialogsTest, ElevationOnlyForRootOwnedProgramsAndReportsTheirFailure) {
  if (platform::effective_uid() != 0) GTEST_SKIP() << "needs root to own the test programs";
  testkit::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path cli = dir / "bin" / "tarnbeck it's";
  ASSERT_TRUE(platform::write_file_atomically(cli, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::set_mode(dir / "bin", 0755));

  DialogTools ok{dir / "zenity", recorder(dir, "pkexec", 0)};
  EXPECT_TRUE(run_elevated(ok, cli, {"service", "install"}));
  EXPECT_EQ(recorded(ok.pkexec), (Args{fs::canonical(cli).string(), "service", "install"}));

  // pkexec passes on the program's status: a failed install, a refused password (127) and a
  // dismissed dialog (126) are all failures.
  for (int status : {1, 126, 127}) {
    DialogTools failing{dir / "zenity", recorder(dir, "pkexec", status)};
    EXPECT_FALSE(run_elevated(failing, cli, {"service", "install"})) << status;
  }
  EXPECT_FALSE(run_elevated(DialogTools{dir / "zenity", dir / "none"}, cli, {}));

  // A link is elevated as the file it names: pkexec gets the checked path, so re-pointing the
  // link (in a folder its user owns) after the check changes nothing.
  ASSERT_TRUE(platform::set_mode(dir.path(), 0755));
  fs::create_directories(dir / "user" / "bin");
  fs::create_symlink(cli, dir / "user" / "tarnbeck");
  ASSERT_TRUE(
      platform::write_file_atomically(dir / "user" / "bin" / "tarnbeck", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::set_mode(dir / "user" / "bin", 0755));
  ASSERT_TRUE(platform::change_owner(dir / "user", 65534, 65534));
  ok = DialogTools{dir / "zenity", recorder(dir, "pkexec", 0)};
  EXPECT_TRUE(run_elevated(ok, dir / "user" / "tarnbeck", {"uninstall"}));
  EXPECT_EQ(recorded(ok.pkexec), (Args{fs::canonical(cli).string(), "uninstall"}));

  // A program its owner could swap is never handed to pkexec; neither is a relative path, nor
  // one in a folder a user owns further up.
  fs::remove(ok.pkexec.string() + ".args");
  EXPECT_FALSE(run_elevated(ok, dir / "user" / "bin" / "tarnbeck", {"service", "install"}));
  ASSERT_TRUE(platform::change_owner(cli, 65534, 65534));
  EXPECT_FALSE(run_elevated(ok, cli, {"service", "install"}));
  EXPECT_FALSE(run_elevated(ok, "tarnbeck", {"service", "install"}));
  EXPECT_FALSE(recorded(ok.pkexec));
}

}  // namespace
}  // namespace tarnbeck::desktop
