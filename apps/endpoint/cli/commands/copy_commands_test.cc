#include "apps/endpoint/cli/commands/copy_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/endpoint/cli/commands/file_commands.h"
#include "apps/endpoint/cli/commands/progress_line.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "apps/endpoint/cli/executor/fake_agent_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

config::EnvLookup env_with(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "TARNBECK_CP_STALL_TIMEOUT_SECS") return value;
    return std::nullopt;
  };
}

TEST(CopyFollowing, StallLimitAndItsText) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 1800},
      {"0", 1800},
      {"abc", 1800},
      {" 60", 1800},
      {"60 ", 1800},
      {"+3600", 3600},
      {"60", 60},
      // Every 64-bit count is a limit, the ones beyond a duration's range the longest one.
      {"18446744073709551615", std::chrono::seconds::max().count()},
      {"18446744073709551616", 1800}};
  for (const auto& [value, secs] : cases) {
    EXPECT_EQ(read_cp_stall_timeout(env_with(value)).count(), secs) << value.value_or("unset");
  }
  EXPECT_EQ(describe_stall("t1", 59),
            "Transfer t1 made no progress for 59s. It may still be running on the source "
            "endpoint; use --detach to stop waiting earlier or check `tarnbeck transfers`.");
  EXPECT_NE(describe_stall("t1", 60).find("for 1m."), std::string::npos);
  EXPECT_NE(describe_stall("t1", 3599).find("for 59m."), std::string::npos);
  EXPECT_NE(describe_stall("t1", 7200).find("for 120m."), std::string::npos);
}

TEST(CopyFollowing, SummaryFromTheRecordOrTheClock) {
  EXPECT_EQ(transfer_summary(std::nullopt, 10485760, 4.0),
            "\rTransfer complete: 10.0M in 4.0s (2.5M/s)\n");
  EXPECT_EQ(transfer_summary(std::nullopt, 5, 0), "\rTransfer complete: 5B in 0.0s (0B/s)\n");
  auto record = nlohmann::json::parse(
      R"({"fileSize":2097152,"transferDurationMs":2000,"avgSpeedBytesPerSec":1048576})");
  EXPECT_EQ(transfer_summary(record, 1, 9.0), "\rTransfer complete: 2.0M in 2.0s (1.0M/s)\n");
  record.erase("avgSpeedBytesPerSec");
  EXPECT_EQ(transfer_summary(record, 1, 2.0), "\rTransfer complete: 2.0M in 2.0s (1.0M/s)\n");
}

TEST(CopyFollowing, TheAgentsEndingStatusEndsTheCommandAtOnce) {
  testkit::TempDir dir;
  struct Case {
    std::string body;
    std::string message;
    std::string shown = "";  // the command's own lines on standard error
    std::string source = "agent";
  };
  const std::string nat =
      "Direct Tunnel connection could not be established through the endpoints' NATs ";
  const auto failed_with = [](const std::string& reason) {
    return nlohmann::json{{"status", "failed"}, {"errorMessage", reason}}.dump();
  };
  const std::string offline =
      "\nbox-a or box-b did not answer and may be offline: `tarnbeck ls box-a:Outbox` and "
      "`tarnbeck ls box-b:Inbox` tell (\"Endpoint is offline\"), as does `tarnbeck status` on "
      "their machines.";
  const Case cases[] = {
      // A cancelled transfer never moves again: the command fails now, not at the stall limit.
      {R"({"status":"cancelled","completedChunks":1,"totalChunks":4})", "Transfer cancelled."},
      {R"({"data":{"status":"failed","errorMessage":"disk full"}})", "Transfer failed: disk full"},
      {R"({"status":"failed"})", "Transfer failed: Unknown error"},
      // The other endpoint never answered (its agent is stopped, say): the failure's text and
      // code stay, and a line of the command's own says what that usually means.
      {failed_with(nat + "(candidate_exchange_timeout)"),
       "Transfer failed: " + nat + "(candidate_exchange_timeout)" + offline},
      {failed_with(nat + "(connection_timeout)"),
       "Transfer failed: " + nat + "(connection_timeout)" + offline},
      // A full disk at the destination: where, and the room the receiver keeps.
      {failed_with("[disk_full] insufficient disk space for /srv/in/sample: need 268435471 bytes "
                   "free, have 52428800 bytes free"),
       "Transfer failed: [disk_full] insufficient disk space for /srv/in/sample: need 268435471 "
       "bytes free, have 52428800 bytes free\nbox-b keeps 256 MiB of its disk free beyond what "
       "it receives, and counts them in what it needs: make room on the disk of "
       "box-b:Inbox/sample and copy again."},
      {failed_with("chunk 2: [disk_full] seek_write failed at offset 4194304: No space left on "
                   "device (os error 28)"),
       "Transfer failed: chunk 2: [disk_full] seek_write failed at offset 4194304: No space "
       "left on device (os error 28)\nThe disk of box-b:Inbox/sample filled up during the copy: "
       "make room there and copy again."},
      // A destination with a file in the way.
      {failed_with("Failed to create directory: Not a directory"),
       "Transfer failed: Failed to create directory: Not a directory\nThe destination "
       "box-b:Inbox/sample passes through a file. The destination of a copy is a folder that "
       "what is copied lands in, under its own name: name the folder that holds the file."},
      // A failure that the other endpoint did answer for gets no such line.
      {failed_with(nat + "(quic_hole_punch_timeout)"),
       "Transfer failed: " + nat + "(quic_hole_punch_timeout)"},
      // Any text names where a report comes from, an empty one too.
      {R"({"status":"failed","errorMessage":"gone"})", "Transfer failed: gone", "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "a.sock");
    FakeAgent agent(dir / "a.sock", R"({"type":"transfer_progress","source":")" + c.source +
                                        R"(","body":)" + c.body + "}\n");
    std::string shown;
    CommandContext ctx;
    ctx.cloud =
        config::LocationContext{config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()},
                                                      {"TARNBECK_API_URL", "http://127.0.0.1:9"}}),
                                std::nullopt, std::nullopt};
    ctx.agent = DaemonClient(dir / "a.sock");
    ctx.err = [&](std::string_view t) { shown += t; };
    const auto before = std::chrono::steady_clock::now();
    const CopySides sides{{{"box-a", "Outbox", "sample"}, {"box-b", "Inbox", "sample"}},
                          RemotePath{"box-b", "Inbox", "sample"}};
    auto r = follow_transfer(ctx, "t1", before, env_with(std::nullopt), sides);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(shown, c.shown) << c.body;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(agent.requests().at(0), R"({"type":"get_transfer_progress","transfer_id":"t1"})");
  }
}

// The note names the endpoints to check, each with a share whose listing asks the endpoint
// itself: never this machine's own side, which the user is on, named by its name or its id.
TEST(CopyFollowing, TheOfflineNoteNamesOnlyTheOtherEndpoint) {
  using Sides = std::vector<RemotePath>;
  using Names = std::vector<std::string>;
  const RemotePath b{"box-b", "Inbox", ""}, c{"box-c", "Docs", "x"};
  const struct {
    Sides sides;
    std::optional<std::string> own_name, own_id;
    Names named;
  } cases[] = {
      {{b, {"box-a", "Outbox", ""}}, "box-a", "ep-1", {"box-b"}},  // from the other to this one
      {{{"box-a", "Outbox", ""}, b}, "box-a", "ep-1", {"box-b"}},  // from this one to the other
      {{{"ep-1", "Outbox", ""}, b}, "box-a", "ep-1", {"box-b"}},   // this one named by its id
      {{b, c}, "box-a", "ep-1", {"box-b", "box-c"}},               // between two others
      {{b, c}, std::nullopt, std::nullopt, {"box-b", "box-c"}},    // this machine is no endpoint
      {{b, {"box-b", "Other", ""}}, "box-a", "ep-1", {"box-b"}},
      {{b}, "box-a", "ep-1", {"box-b"}},  // a local source pushed by this machine
  };
  for (const auto& k : cases) {
    Names named;
    for (const auto& side : other_endpoints(k.sides, k.own_name, k.own_id)) {
      named.push_back(side.endpoint);
    }
    EXPECT_EQ(named, k.named) << k.sides.at(0).endpoint;
  }
  EXPECT_EQ(offline_endpoint_note({b}),
            "box-b did not answer and may be offline: `tarnbeck ls box-b:Inbox` tells "
            "(\"Endpoint is offline\"), as does `tarnbeck status` on its machine.\n");
  EXPECT_EQ(offline_endpoint_note({b, c}),
            "box-b or box-c did not answer and may be offline: `tarnbeck ls box-b:Inbox` and "
            "`tarnbeck ls box-c:Docs` tell (\"Endpoint is offline\"), as does `tarnbeck status` "
            "on their machines.\n");
  EXPECT_EQ(offline_endpoint_note({}),
            "The other endpoint did not answer and may be offline: `tarnbeck ls "
            "<endpoint>:<share>` tells (\"Endpoint is offline\"), as does `tarnbeck status` on "
            "its machine.\n");
  // Without a destination on an endpoint, only the offline note can be given.
  EXPECT_FALSE(copy_failure_note("[disk_full] x", CopySides{{b}, std::nullopt}));
}

// One run of updates as each kind of standard error gets it: in place on a terminal; elsewhere a
// line per change, each ended by a line feed, and nothing that runs into what follows.
TEST(ProgressLines, InPlaceOnATerminalOneLineEachElsewhere) {
  const auto run = [](bool terminal) {
    std::string shown;
    ProgressLine line([&](std::string_view t) { shown += t; }, terminal);
    line.show("  0/3 chunks  0B  0B/s   ");
    line.show("  1/3 chunks  32.0M  4.0M/s   ");
    line.show("  1/3 chunks  32.0M  4.0M/s   ");
    line.finish("\rTransfer complete: 96.0M in 24.0s (4.0M/s)\n");
    line.show("  1/1 parts  1.0M/1.0M   ");
    line.end();
    line.end();
    line.finish("\r");
    return shown;
  };
  EXPECT_EQ(run(true),
            "\r  0/3 chunks  0B  0B/s   \r  1/3 chunks  32.0M  4.0M/s   "
            "\r  1/3 chunks  32.0M  4.0M/s   \rTransfer complete: 96.0M in 24.0s (4.0M/s)\n"
            "\r  1/1 parts  1.0M/1.0M   \n\r");
  EXPECT_EQ(run(false),
            "  0/3 chunks  0B  0B/s\n  1/3 chunks  32.0M  4.0M/s\n"
            "Transfer complete: 96.0M in 24.0s (4.0M/s)\n  1/1 parts  1.0M/1.0M\n");
}

TEST(CopyWizard, ShareChoicesLabelEachShareInListOrder) {
  const std::vector<nlohmann::json> shares = {{{"name", "docs"}, {"localPath", "/d"}},
                                              nlohmann::json::object(),
                                              {{"name", 5}, {"localPath", 7}},
                                              {{"localPath", "/p"}},
                                              "not a record"};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"docs", "(/d)"}, {"?", "()"}, {"?", "()"}, {"?", "(/p)"}, {"?", "()"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const PromptOption& o : share_choices(shares)) got.emplace_back(o.label, o.hint);
  EXPECT_EQ(got, want);
}

TEST(RemoveMovedSource, RemovesALinkNeverItsTarget) {
  testkit::TempDir dir;
  fs::create_directories(dir / "target" / "inner");
  std::ofstream(dir / "target" / "inner" / "f") << "x";
  fs::create_directory_symlink(dir / "target", dir / "link");
  CommandContext ctx;
  ctx.agent = DaemonClient(dir / "none.sock");
  ASSERT_TRUE(remove_moved_source(ctx, (dir / "link").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "target" / "inner" / "f"));
  ASSERT_TRUE(remove_moved_source(ctx, (dir / "target").string()));
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_TRUE(remove_moved_source(ctx, (dir / "gone").string())
                  .error()
                  .message.starts_with("Move copied, but failed to inspect source '"));
  EXPECT_EQ(remove_moved_source(ctx, ":docs").error().message,
            "Move copied, but failed to remove source ':docs' via the agent");
}

TEST(FileCommandReaders, BrowseEntriesActiveStatusesAndTheWatchTable) {
  auto entry = [](const char* text) { return browse_file_entry(nlohmann::json::parse(text)); };
  EXPECT_EQ(entry(R"({"name":"a.txt","type":"file","size":12})"),
            (RemoteFileEntry{"a.txt", false, 12}));
  EXPECT_EQ(entry(R"({"name":"d","type":"folder"})"), (RemoteFileEntry{"d", true, std::nullopt}));
  EXPECT_EQ(entry(R"({"name":5})"), std::nullopt);
  EXPECT_EQ(entry(R"({"name":"x","size":-1})")->size, std::nullopt);
  EXPECT_EQ(entry(R"({"name":"x","size":1.5})")->size, std::nullopt);

  EXPECT_TRUE(is_active_transfer_status(nlohmann::json::parse(R"({"status":"uploading"})")));
  EXPECT_FALSE(is_active_transfer_status(nlohmann::json::parse(R"({"status":"completed"})")));
  EXPECT_FALSE(is_active_transfer_status(nlohmann::json::parse(R"({"status":"Uploading"})")));
  EXPECT_FALSE(is_active_transfer_status(nlohmann::json::parse(R"({})")));

  auto transfers = nlohmann::json::parse(
      R"([{"id":"abcdefghijk","status":"transferring","fileName":"big.bin"},{"id":"short"},{}])");
  auto progress = nlohmann::json::parse(
      R"({"abcdefghijk":{"completedChunks":512,"totalChunks":1024,"speed":1536.7},)"
      R"("short":{"speed":-3}})");
  EXPECT_EQ(watch_table(transfers, progress),
            "ID          STATUS          PROGRESS              SPEED       FILE\n"
            "--------    -----------     ------------------    --------    ----\n"
            "abcdefgh    transferring    512/1024 (50%)        1.5K/s      big.bin\n"
            "short       ?               0/0 (0%)              0B/s        ?\n"
            "?           ?               --                    --          ?\n");

  // Ids that look alike in their first eight characters are shown as far as tells them apart.
  auto alike = nlohmann::json::parse(R"([{"id":"transfer-1","status":"connecting","fileName":"a"},)"
                                     R"({"id":"transfer-12","status":"pending","fileName":"b"},)"
                                     R"({"id":"transfer-2","status":"pending","fileName":"c"}])");
  EXPECT_EQ(watch_table(alike, nlohmann::json::object()),
            "ID             STATUS          PROGRESS              SPEED       FILE\n"
            "-----------    -----------     ------------------    --------    ----\n"
            "transfer-1     connecting      --                    --          a\n"
            "transfer-12    pending         --                    --          b\n"
            "transfer-2     pending         --                    --          c\n");

  // The id is cut after 8 characters, not 8 bytes.
  auto accented = nlohmann::json::parse(
      "[{\"id\":\"\xC3\xBCn\xC3\xAF"
      "c\xC3\xB6"
      "d\xC3\xA9-id-1\",\"status\":\"s\"}]");
  EXPECT_EQ(watch_table(accented, nlohmann::json()).substr(134),
            "\xC3\xBCn\xC3\xAF"
            "c\xC3\xB6"
            "d\xC3\xA9-    s               --                    --          ?\n");
}

// Each pass starts with the clear-screen codes (written before the progress is asked for), then
// the table or "No active transfers.", then the refresh note; the same whether or not standard
// error is a terminal.
TEST(WatchTest, APassIsTheClearCodesThenItsTableOrNoActiveTransfersThenTheNote) {
  EXPECT_EQ(kWatchClearScreen, "\x1b[2J\x1b[H");
  const auto none = nlohmann::json::array();
  EXPECT_EQ(watch_screen(none, nullptr), "No active transfers.\n\n(refreshing every 2s)\n");
  const auto active = nlohmann::json::parse(R"([{"id":"transfer-1234","status":"pending"}])");
  const std::string pass = watch_screen(active, nullptr);
  EXPECT_TRUE(pass.starts_with("ID  ")) << pass;
  EXPECT_TRUE(pass.ends_with("    --                    --          ?\n\n(refreshing every 2s)\n"))
      << pass;
}

}  // namespace
}  // namespace tarnbeck::cli
