/*
 * Drives the share table through its public coroutines, each run to completion by run_sync, with
 * an intake that records its calls in place of the real one. The checks compare the table's
 * answers, the recorded replays and the captured log lines. The last test covers the intake that
 * answers tasks with an error, using a recording sender.
 */
#include "core/tasks/handler_shares.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::tasks {
namespace {

using testing::run_sync;
using testkit::run_sync;

// Records what the handler hands to the share-link subsystem.
class HandlerSharesRecordingIntake final : public ShareLinkIntake {
 public:
  boost::asio::awaitable<void> accept_share_link_task(
      signaling::ShareLinkUploadRequest task, std::string share_path,
      std::shared_ptr<const platform::AccountAccess>) override {
    accepted.emplace_back(task.staging_id, share_path);
    co_return;
  }
  boost::asio::awaitable<void> replay_pending_share_link_uploads(RegisteredShares shares) override {
    // Flattens each replayed table to "id=path" strings, so one registration of s1 at /d is
    // recorded as {"s1=/d"}.
    std::vector<std::string> ids;
    for (const auto& [id, share] : shares) ids.push_back(id + "=" + share.path);
    replays.push_back(std::move(ids));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> accepted;
  std::vector<std::vector<std::string>> replays;
};

// Three registrations give three replays, each showing the table as it stood after that
// registration; the two removals add none.
TEST(HandlerSharesTest, RegistrationReplacesByIdAndReplaysAfterEachChange) {
  auto intake = std::make_shared<HandlerSharesRecordingIntake>();
  HandlerShares shares(intake);
  testkit::LogCapture log;
  run_sync(shares.register_share_and_replay("s1", "Docs", "/d"));
  run_sync(shares.register_share_and_replay("s1", "Docs2", "/d2"));
  run_sync(shares.register_share_and_replay("s2", "Pics", "/p"));
  // Removing an unknown id must be a silent no-op, while the next call removes a share that
  // exists.
  run_sync(shares.remove_registered_share("nope"));
  run_sync(shares.remove_registered_share("s2"));

  EXPECT_EQ(intake->replays,
            (std::vector<std::vector<std::string>>{{"s1=/d"}, {"s1=/d2"}, {"s1=/d2", "s2=/p"}}));
  EXPECT_EQ(run_sync(shares.registered_share_ids()), std::vector<std::string>{"s1"});
  // The omitted members keep their defaults, which matches a share registered without a session
  // reader.
  EXPECT_EQ(run_sync(shares.registered_shares()),
            (std::vector<p2p::LocalShare>{{"s1", "Docs2", "/d2"}}));
  EXPECT_EQ(run_sync(shares.find("s1")), (p2p::LocalShare{"s1", "Docs2", "/d2"}));
  // Ids are compared case-sensitively, so "S1" does not find "s1".
  EXPECT_EQ(run_sync(shares.find("S1")), std::nullopt);

  std::vector<std::string> agent_lines;
  // Drops lines without the tag and cuts whatever precedes it, so the comparison does not depend
  // on the logger's prefix.
  for (const auto& line : log.lines()) {
    if (auto at = line.find("[Agent] "); at != std::string::npos) {
      agent_lines.push_back(line.substr(at));
    }
  }
  // The total stays at 1 after the second registration because it replaced s1, and the removals
  // contribute no line.
  EXPECT_EQ(agent_lines, (std::vector<std::string>{
                             "[Agent] Registering Share: id=s1, name=Docs, path=/d",
                             "[Agent] Total registered Shares: 1",
                             "[Agent] Registering Share: id=s1, name=Docs2, path=/d2",
                             "[Agent] Total registered Shares: 1",
                             "[Agent] Registering Share: id=s2, name=Pics, path=/p",
                             "[Agent] Total registered Shares: 2",
                         }));
}

TEST(HandlerSharesTest, EmptyTableListsNothing) {
  HandlerShares shares(std::make_shared<HandlerSharesRecordingIntake>());
  EXPECT_TRUE(run_sync(shares.registered_share_ids()).empty());
  EXPECT_TRUE(run_sync(shares.registered_shares()).empty());
}

// Only the accepted task produces a message, which echoes its staging id; the replay sends nothing
// even though its table holds s1.
TEST(UnavailableIntakeTest, AnswersEachAdmittedTaskWithOneError) {
  auto sender = std::make_shared<testing::RecordingSender>();
  UnavailableShareLinkIntake intake(sender);
  signaling::ShareLinkUploadRequest task;
  task.staging_id = "stg-1";
  task.share_id = "s1";
  run_sync(intake.accept_share_link_task(task, "/d", nullptr));
  run_sync(intake.replay_pending_share_link_uploads({{"s1", {"s1", "Docs", "/d"}}}));
  EXPECT_EQ(
      sender->sent(),
      std::vector<std::string>{R"({"type":"share-link-error","stagingId":"stg-1",)"
                               R"("error":"share-link uploads are not available in this build"})"});
}

}  // namespace
}  // namespace tarnbeck::tasks
