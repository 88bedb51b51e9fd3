#include "apps/endpoint/cli/commands/epk_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

constexpr char kPendingRemedy[] =
    "\n  -> To resolve, run on THIS endpoint:\n      tarnbeck epk accept   (trust the new key) "
    "\u2014 or `tarnbeck epk reset` to clear it\n";

TEST(EpkCommandsTest, StatusStates) {
  struct Row {
    const char* what;
    std::optional<std::string> toml;
    std::string text;
  };
  const std::string unlocked =
      "TarnSignet: unlocked\n  TarnSignet is not set (the org key will be pinned on next "
      "connect).\n";
  const Row rows[] = {
      {"no file", std::nullopt, unlocked},
      {"not TOML", "epk_pinned_key = ", unlocked},
      {"pending fingerprint without a pin", "epk_pending_fingerprint = \"PF\"\n",
       unlocked + "  pending key: PF\n"},
      {"removal flag of the wrong type", "epk_pinned_key = \"K\"\nepk_removal_pending = \"yes\"\n",
       unlocked},
      {"pending key",
       "epk_pinned_key = \"K\"\nepk_pinned_fingerprint = \"F1\"\nepk_pending_key = \"K2\"\n"
       "epk_pending_fingerprint = \"F2\"\nepk_removal_pending = true\n",
       "TarnSignet: pending_new_key\n  Your organization changed the TarnSignet key \u2014 this "
       "endpoint has not accepted it yet, so commands signed with the new key are rejected.\n"
       "  pinned key:  F1\n  pending key: F2\n" +
           std::string(kPendingRemedy)},
      {"removal pending", "epk_pinned_key = \"K\"\nepk_removal_pending = true\n",
       "TarnSignet: removal_pending\n  TarnSignet was removed in the cloud, but this endpoint "
       "kept its local pin.\n\n  -> To resolve, run on THIS endpoint:\n      tarnbeck epk reset   "
       "(clear the local pin after verifying the change)\n"},
      {"ok", "epk_pinned_key = \"K\"\n[other]\nepk_pending_key = \"in a table\"\n",
       "TarnSignet: ok\n  TarnSignet is active and in sync with your organization.\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(epk_status_text(row.toml), row.text) << row.what;
}

class EpkAcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "config.toml";
    io_.out = [this](std::string_view t) { out_ += t; };
    io_.err = [this](std::string_view t) { err_ += t; };
  }
  Result<void> accept(std::optional<std::string> fingerprint = std::nullopt) {
    CommandMatch m;
    m.name = "accept";
    if (fingerprint) m.values["fingerprint"] = *fingerprint;
    return run_epk_command(&m, file_, agent_, io_);
  }
  testkit::TempDir dir_;
  std::filesystem::path file_;
  // No agent listens here: a request that is sent fails with the pipe's error.
  DaemonClient agent_{dir_.path() / "agent.sock"};
  EpkIo io_;
  std::string out_;
  std::string err_;
};

TEST_F(EpkAcceptTest, RefusesWithoutAReviewedFingerprintAndSendsNothing) {
  auto none = accept();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No pending TarnSignet fingerprint to accept");

  std::ofstream(file_) << "epk_pending_fingerprint = \"AB:CD\"\n";
  io_.read_line = []() -> Result<std::optional<std::string>> {
    ADD_FAILURE() << "read from a pipe";
    return std::optional<std::string>();
  };
  auto piped = accept(std::string("   "));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message,
            "Non-interactive accept requires the exact fingerprint you reviewed.\n"
            "  Run `tarnbeck epk` to view the pending fingerprint, then:\n"
            "      tarnbeck epk accept --fingerprint AB:CD");
  EXPECT_EQ(out_, "");
}

TEST_F(EpkAcceptTest, InteractiveAnswers) {
  std::ofstream(file_) << "epk_pending_fingerprint = \"AB:CD\"\n";
  io_.stdin_terminal = true;
  struct Row {
    std::optional<std::string> line;
    bool sent;
  };
  const Row rows[] = {
      {" YES ", true}, {"yes", true}, {"y", false}, {"", false}, {std::nullopt, false}};
  for (const auto& row : rows) {
    out_.clear();
    io_.read_line = [&row]() -> Result<std::optional<std::string>> { return row.line; };
    auto result = accept();
    ASSERT_FALSE(result);
    EXPECT_NE(out_.find("Pending TarnSignet key fingerprint:\n\n    AB:CD\n\n"), std::string::npos);
    EXPECT_TRUE(out_.ends_with("Type 'yes' to accept this key: "));
    // An accepted answer reaches the agent (which is not running here).
    if (row.sent) {
      EXPECT_NE(result.error().message.find("Cannot connect to daemon"), std::string::npos)
          << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, "Aborted \u2014 the pending key was NOT accepted.");
    }
  }
}

TEST_F(EpkAcceptTest, UnknownSubcommandPrintsUsage) {
  CommandMatch m;
  m.name = "frobnicate";
  ASSERT_TRUE(run_epk_command(&m, file_, agent_, io_));
  EXPECT_EQ(err_, "usage: tarnbeck epk [status|accept|reset|decline|sign-request|sign-task]\n");
  auto declined = [&] {
    CommandMatch d;
    d.name = "decline";
    return run_epk_command(&d, file_, agent_, io_);
  }();
  ASSERT_FALSE(declined);
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace tarnbeck::cli
