#include "core/sync/engine/progress_forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/sync/engine/failure_text.h"
#include "core/tasks/test_support.h"

namespace tarnbeck::sync {
namespace {

using namespace std::chrono_literals;
using Instant = ProgressThrottle::Instant;
const Instant kProgressForwarderT0 = Instant{} + 100h;

TEST(ProgressThrottleTest, OneSnapshotPerRunEveryTwoSecondsAndEveryFinalState) {
  struct Step {
    const char* run;
    SyncRunPhase phase;
    std::chrono::milliseconds at;
    bool forwarded;
  } steps[] = {
      {"a", SyncRunPhase::kScanning, 0ms, true},
      {"a", SyncRunPhase::kTransferring, 1900ms, false},
      {"b", SyncRunPhase::kScanning, 1900ms, true},  // runs are throttled apart
      {"a", SyncRunPhase::kTransferring, 2000ms, true},
      {"a", SyncRunPhase::kTransferring, 3999ms, false},
      {"a", SyncRunPhase::kCompleted, 2100ms, true},  // terminal: always, and forgets the run
      {"a", SyncRunPhase::kTransferring, 2200ms, true},
      {"b", SyncRunPhase::kTransferring, 1000ms, false},  // a clock reading before the last
  };
  ProgressThrottle throttle;
  for (const auto& s : steps) {
    EXPECT_EQ(throttle.should_forward_sync_update(s.run, s.phase, kProgressForwarderT0 + s.at),
              s.forwarded)
        << s.run << " at " << s.at.count();
  }
}

nlohmann::json message_json(const SyncRunDescriptor& d) {
  return nlohmann::json::parse(signaling::signaling_message_to_text(sync_progress_message(d)));
}

TEST(SyncProgressMessageTest, CarriesTheDescriptorSubset) {
  SyncRunDescriptor d;
  d.sync_pair_id = "abc:reverse";
  d.run_id = "run-1";
  d.local_role = SyncLocalRole::kTarget;
  d.phase = SyncRunPhase::kTransferring;
  d.planned_files = 4;
  d.completed_files = 1;
  auto j = message_json(d);
  EXPECT_EQ(j["type"], "sync-progress");
  EXPECT_EQ(j["syncPairId"], "abc");
  EXPECT_EQ(j["activityId"], "run-1");
  EXPECT_EQ(j["localRole"], "target");
  EXPECT_EQ(j["phase"], "transferring");
  EXPECT_EQ(j["plannedFiles"], 4);
  for (auto key :
       {"bytesPerSecond", "etaSeconds", "receivedBytesPerSecond", "receiveEtaSeconds", "error"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  d.bytes_per_second = 0;
  d.eta_seconds = 9;
  j = message_json(d);
  EXPECT_EQ(j["bytesPerSecond"], 0);
  EXPECT_EQ(j["etaSeconds"], 9);
}

TEST(SyncProgressMessageTest, FailureTextsLoseQueriesTokensAndLength) {
  SyncRunDescriptor d;
  d.sync_pair_id = "p";
  d.phase = SyncRunPhase::kFailed;
  d.error =
      "apply chunk: GET https://r2.example/b/o?X-Amz-Signature=s3cr3t&X-Amz-Credential=k "
      "failed; see wss://cloud.example/ws?token=abc";
  auto j = message_json(d);
  EXPECT_EQ(j["error"],
            "apply chunk: GET https://r2.example/b/o?<redacted> failed; see "
            "wss://cloud.example/ws?<redacted>");
  d.error = std::string(2000, 'e');
  const std::string text = message_json(d)["error"];
  EXPECT_TRUE(text.ends_with("…"));
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1024u);
}

TEST(ProgressPublisherTest, ForwardsThrottledSnapshotsUntilTheQueueCloses) {
  boost::asio::io_context io;
  auto queue = std::make_shared<ProgressQueue>(kProgressQueueCapacity);
  auto sender = std::make_shared<tasks::testing::RecordingSender>();
  Instant clock = kProgressForwarderT0;
  auto snapshot = [&](SyncRunPhase phase) {
    SyncRunDescriptor d;
    d.sync_pair_id = "p1";
    d.run_id = "r";
    d.phase = phase;
    return d;
  };
  boost::asio::co_spawn(io, run_sync_progress_publisher(queue, sender, [&] { return clock; }),
                        boost::asio::detached);
  queue->try_send(snapshot(SyncRunPhase::kScanning));
  io.poll();
  clock += 1900ms;
  queue->try_send(snapshot(SyncRunPhase::kTransferring));
  io.poll();
  clock += 100ms;  // the terminal snapshot 0.1 s after the dropped one
  queue->try_send(snapshot(SyncRunPhase::kCompleted));
  queue->close();
  io.restart();
  io.run();
  const auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"phase\":\"scanning\""), std::string::npos);
  EXPECT_NE(sent[1].find("\"phase\":\"completed\""), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::sync
