#include "core/tasks/signature_forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/async/test_util.h"
#include "core/tasks/test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::tasks {
namespace {

using testing::RecordingSender;

std::string update_text(std::string_view share, std::string_view signature) {
  return R"({"type":"signature-update","shareId":")" + std::string(share) +
         R"(","signature":{"fileCount":0,"totalSize":0,"maxMtime":0,"signature":")" +
         std::string(signature) + R"("}})";
}

class ForwarderTest : public ::testing::Test {
 protected:
  std::vector<std::string> drain_triggers() {
    std::vector<std::string> out;
    while (auto t = triggers_.try_receive()) out.push_back(t->share_id);
    return out;
  }

  boost::asio::io_context io_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  Channel<SignatureUpdateItem> updates_{16};
  Channel<FolderChangeTrigger> triggers_{16};
};

TEST_F(ForwarderTest, EachItemIsSentThenTriggeredInOrder) {
  auto done = testkit::start(io_, forward_signature_updates(updates_, sender_, triggers_));
  updates_.try_send(SignatureUpdateItem{"sh-1", "first", "aa"});
  updates_.try_send(SignatureUpdateItem{"sh-1", "second", "bb"});
  updates_.try_send(SignatureUpdateItem{"sh-2", "third", "cc"});
  updates_.close();
  io_.run();
  EXPECT_TRUE(*done);
  EXPECT_EQ(sender_->sent(),
            (std::vector<std::string>{update_text("sh-1", "aa"), update_text("sh-1", "bb"),
                                      update_text("sh-2", "cc")}));
  EXPECT_EQ(drain_triggers(), (std::vector<std::string>{"sh-1", "sh-1", "sh-2"}));
}

TEST_F(ForwarderTest, RefusedSendStillTriggersTheSyncEngine) {
  sender_->refuse = true;
  auto done = testkit::start(io_, forward_signature_updates(updates_, sender_, triggers_));
  updates_.try_send(SignatureUpdateItem{"sh-1", "l", "aa"});
  updates_.close();
  io_.run();
  EXPECT_TRUE(*done);
  EXPECT_EQ(drain_triggers(), std::vector<std::string>{"sh-1"});
}

TEST_F(ForwarderTest, ClosedTriggerChannelEndsTheTaskAfterTheItemAtHand) {
  triggers_.close();
  testkit::LogCapture log;
  auto done = testkit::start(io_, forward_signature_updates(updates_, sender_, triggers_));
  updates_.try_send(SignatureUpdateItem{"sh-1", "l", "aa"});
  updates_.try_send(SignatureUpdateItem{"sh-2", "l", "bb"});
  io_.run();
  EXPECT_TRUE(*done);
  EXPECT_EQ(sender_->sent(), std::vector<std::string>{update_text("sh-1", "aa")});
  EXPECT_EQ(log.matching("[Watcher] SyncEngine trigger channel closed").size(), 1u);
  EXPECT_EQ(updates_.size(), 1u);  // the second item was not taken
}

}  // namespace
}  // namespace tarnbeck::tasks
