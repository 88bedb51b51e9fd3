// What each received frame turns into: its info line and event, or only the debug line; and that
// no content key or presigned credential reaches a line, also from frames that do not read.
#include "core/signaling/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::signaling {
namespace {

// Snapshot of every effect a frame can have, taken after the dispatcher has finished.
struct Dispatched {
  std::vector<SignalingEvent> events;
  bool pong = false;
  std::vector<std::string> lines;  // every line the dispatcher wrote, debug included
};

// Owns the text in its own coroutine frame, which meets the dispatcher's demand that the string
// outlive the call. The result is constantly true and says nothing about the outcome.
boost::asio::awaitable<bool> dispatch_one(std::string text,
                                          std::shared_ptr<SignalingEventChannel> events,
                                          std::shared_ptr<std::atomic<bool>> pong) {
  co_await dispatch_signaling_message(text, events, pong);
  co_return true;
}

// Runs a frame against a fresh channel and flag, so no case sees what an earlier one left behind.
Dispatched dispatch(const std::string& text, bool close_channel = false) {
  // Has to exist before the dispatch starts, and at debug level, or the "Parsed" and "Pong
  // received" lines would be missing.
  testkit::LogCapture log("tarnbeck=debug");
  auto events = make_signaling_event_channel();
  // Closed before the dispatch, so the send itself meets a closed channel.
  if (close_channel) events->close();
  auto pong = std::make_shared<std::atomic<bool>>(false);
  // Nothing receives while this runs, so the channel needs buffer room for one event; otherwise
  // the send would wait forever.
  testkit::run_sync(dispatch_one(text, events, pong));
  // Drains the channel until try_receive comes back empty, so an unexpected second event would
  // show up in the count.
  Dispatched out;
  while (auto e = events->try_receive()) out.events.push_back(std::move(*e));
  out.pong = pong->load();
  out.lines = log.lines();
  return out;
}

// The line without its timestamp, level and target: "INFO [Signaling] ...".
std::string level_and_message(const std::string& line) {
  // Cuts at the first space, which drops the timestamp, then strips the spaces that may pad the
  // level.
  std::string rest = line.substr(line.find(' '));
  rest.erase(0, rest.find_first_not_of(' '));
  std::size_t level_end = rest.find(' ');
  std::string after = rest.substr(level_end + 1);
  // The target ends at the first ": ". Its own "::" has no space after it and does not match, and
  // later colons survive: "tarnbeck_core::signaling::client: [Signaling] Error: boom" gives
  // "[Signaling] Error: boom".
  return rest.substr(0, level_end) + " " + after.substr(after.find(": ") + 2);
}

// Named because the table test also compares against it to recognise this row.
const std::string kTransferTask =
    R"({"type":"transfer-task","transferId":"t1","role":"receiver","fileName":"f","fileSize":7,"totalChunks":1,"sourceShareId":"s","sourcePath":"/a","destShareId":"d","destPath":"/b","sourcePeer":{"endpointId":"e1"},"targetPeer":{"endpointId":"e2"}})";
// Carries all four values that must stay out of the log: the content key and three URL
// credentials, spread over the "urls" list and the nested "multipart" part.
const std::string kShareLinkTask =
    R"({"type":"share-link-task","stagingId":"st1","shareId":"h","path":"/p","isFolder":false,"chunkSize":5,"fileSize":9,)"
    R"("urls":[{"key":"k","url":"https://b.example/o?X-Amz-Algorithm=A&X-Amz-Credential=CRED123&X-Amz-Signature=SIG456"}],)"
    R"("multipart":{"partUrls":["https://b.example/p?X-Amz-Security-Token=TOK789&x=1"],"partSize":5},)"
    R"("encryptionKey":"Q09OVEVOVEtFWQ=="})";

TEST(SignalingDispatchTest, EachKindGivesItsLineAndEvent) {
  struct Case {
    std::string text;
    std::string line;  // the non-debug line, "" for none
    // Empty means that no event is expected, except in the transfer-task row, which is checked
    // separately.
    std::optional<SignalingEvent> event;
  };
  // The last field is nullopt because the matching frame has no "nat" member.
  events::ConnectRequest connect_request{"r1", "e1", "p1", {"/ip4/1.2.3.4/tcp/1"}, std::nullopt};
  events::ConnectResponse connect_response{"r2", "p2", {}, std::nullopt};
  // Each row runs through the real parser, so the table also pins how fields are read: a null
  // request stays a JSON null, and version -3 keeps its sign in both line and event.
  const Case cases[] = {
      {R"({"type":"registered","success":true})", "INFO [Signaling] Registered successfully",
       events::Registered{}},
      {R"({"type":"registered","success":false})", "", std::nullopt},
      {kTransferTask, "INFO [Signaling] Received transfer task: t1 (role: receiver)", std::nullopt},
      {R"({"type":"transfer-cancel","transferId":"t9"})",
       "INFO [Signaling] Received transfer cancel: t9", events::TransferCancel{"t9"}},
      {R"({"type":"fileops-request","requestId":"f1","request":null})",
       "INFO [Signaling] Received fileops request: f1", events::FileopsRequest{"f1", nullptr}},
      {R"({"type":"endpoint-request","requestId":"q1","protocol":"/tarnbeck/browse/1.0.0","request":{"a":1}})",
       "INFO [Signaling] Received endpoint request: q1 protocol=/tarnbeck/browse/1.0.0",
       events::EndpointRequest{"q1", "/tarnbeck/browse/1.0.0", {{"a", 1}}, std::nullopt}},
      {R"({"type":"connect-request","requestId":"r1","fromEndpointId":"e1","peerId":"p1","multiaddrs":["/ip4/1.2.3.4/tcp/1"],"targetEndpointId":"me"})",
       "INFO [Signaling] Received connect-request r1 from endpoint e1 peer p1", connect_request},
      {R"({"type":"connect-response","requestId":"r2","fromEndpointId":"e2","peerId":"p2","multiaddrs":[],"targetEndpointId":"me"})",
       "INFO [Signaling] Received connect-response r2 from peer p2", connect_response},
      {R"({"type":"epk-rotate","newPublicKey":"k","newFingerprint":"fp1","rotationSignature":"s","timestamp":5})",
       "INFO [Signaling] Received EPK rotation request (new fp: fp1)",
       events::EpkRotate{"k", "fp1", "s", 5}},
      {R"({"type":"shares-changed","shares":[]})",
       "INFO [Signaling] Received shares-changed (0 shares)", events::SharesChanged{}},
      {R"({"type":"force-logout"})", "WARN [Signaling] Received force-logout from cloud",
       events::ForceLogout{}},
      {R"({"type":"sync-manifest-updated","syncPairId":"sp","peerEndpointId":"pe","version":-3,"r2Key":"k"})",
       "INFO [Signaling] Received sync-manifest-updated: pair=sp peer=pe v=-3",
       events::SyncManifestUpdated{"sp", "pe", -3, "k"}},
      {R"({"type":"sync-trigger-requested","syncPairId":"sp"})",
       "INFO [Signaling] Received sync-trigger-requested: pair=sp",
       events::SyncTriggerRequested{"sp"}},
      {R"({"type":"error","message":"boom"})", "ERROR [Signaling] Error: boom",
       events::Error{"boom"}},
      // Kinds the agent only sends: the debug line is all.
      {R"({"type":"ping"})", "", std::nullopt},
      {R"({"type":"register","peerId":"p"})", "", std::nullopt},
      {R"({"type":"share-link-heartbeat","stagingId":"s"})", "", std::nullopt},
      {R"({"type":"epk-pin-alert","pinnedFingerprint":null,"offeredFingerprint":null,"reason":"x","timestampMs":1})",
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    Dispatched d = dispatch(c.text);
    std::vector<std::string> info;
    bool parsed_line = false;
    // Splits the "Parsed" debug line from the rest. Any other line, debug ones included, lands in
    // info and fails the comparison below.
    for (const auto& l : d.lines) {
      std::string m = level_and_message(l);
      if (m.starts_with("DEBUG [Signaling] Parsed: ")) {
        parsed_line = true;
      } else {
        info.push_back(m);
      }
    }
    EXPECT_TRUE(parsed_line) << c.text;
    // Compares whole vectors, so a duplicated or additional line fails just like a missing one.
    EXPECT_EQ(info, c.line.empty() ? std::vector<std::string>{} : std::vector{c.line}) << c.text;
    // Only the id of this event is compared. Without the continue, the row's nullopt would be read
    // as "no event" and fail.
    if (c.text == kTransferTask) {
      ASSERT_EQ(d.events.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<events::TransferTask>(d.events[0]));
      EXPECT_EQ(std::get<events::TransferTask>(d.events[0]).task.transfer_id, "t1");
      continue;
    }
    if (c.event) {
      // Asserts the count first because the next line indexes the vector; a failure here ends the
      // whole test, not only this row.
      ASSERT_EQ(d.events.size(), 1u) << c.text;
      EXPECT_TRUE(d.events[0] == *c.event) << c.text;
    } else {
      EXPECT_TRUE(d.events.empty()) << c.text;
    }
    // No row holds a pong, so the flag has to stay false throughout.
    EXPECT_FALSE(d.pong);
  }
}

TEST(SignalingDispatchTest, PongSetsTheFlagOnlyAndClosedChannelDropsEvents) {
  // The closed channel makes no difference here, since a pong yields no event and never reaches
  // the send.
  Dispatched pong = dispatch(R"({"type":"pong"})", /*close_channel=*/true);
  EXPECT_TRUE(pong.pong);
  EXPECT_TRUE(pong.events.empty());
  // Two lines in fixed order: "Parsed" at index 0, then the line of the kind itself at index 1.
  ASSERT_EQ(pong.lines.size(), 2u);
  EXPECT_EQ(level_and_message(pong.lines[1]), "DEBUG [Signaling] Pong received");

  // The handler is gone: the info line is still written, the event dropped, nothing fails.
  Dispatched cancel = dispatch(R"({"type":"transfer-cancel","transferId":"t9"})", true);
  EXPECT_TRUE(cancel.events.empty());
  ASSERT_EQ(cancel.lines.size(), 2u);
  EXPECT_EQ(level_and_message(cancel.lines[1]), "INFO [Signaling] Received transfer cancel: t9");
}

TEST(SignalingDispatchTest, FramesThatDoNotReadGiveOneWarnLine) {
  // The expected texts are prefixes. The second stops right after "expected ", so adding a message
  // kind does not break it.
  const std::pair<std::string, std::string> cases[] = {
      {"not json",
       "WARN [Signaling] Failed to parse message: expected ident at line 1 column 2 | "
       "Raw: not json"},
      {R"({"type":"teleport"})",
       "WARN [Signaling] Failed to parse message: unknown variant `teleport`, expected "},
  };
  for (const auto& [text, expected] : cases) {
    Dispatched d = dispatch(text);
    // Exactly one line also shows that no "Parsed" line is written for an unreadable frame.
    ASSERT_EQ(d.lines.size(), 1u) << text;
    EXPECT_TRUE(level_and_message(d.lines[0]).starts_with(expected))
        << level_and_message(d.lines[0]);
    EXPECT_TRUE(d.events.empty());
  }
}

TEST(SignalingDispatchTest, NoSecretReachesALine) {
  const char* const kSecrets[] = {"Q09OVEVOVEtFWQ==", "CRED123", "SIG456", "TOK789"};
  // The task as it reads, and broken in ways that make it unreadable at different points.
  const std::string cases[] = {
      kShareLinkTask,
      kShareLinkTask.substr(0, kShareLinkTask.size() - 4),  // cut inside the key
      kShareLinkTask.substr(0, kShareLinkTask.size() - 1),  // no closing brace
      R"({"type":"share-link-task","stagingId":7,"encryptionKey":"Q09OVEVOVEtFWQ==","u":"https://b/o?X-Amz-Signature=SIG456"})",
      R"({"type":"share-link-task","encryptionKey":"Q09OVEVOVEtFWQ==","encryptionKey":"x"})",
  };
  // Looks at every line at every level, so the raw text in the warn line and the debug dump of the
  // readable task are both covered.
  for (const auto& text : cases) {
    Dispatched d = dispatch(text);
    // With no lines at all the loop below would check nothing and pass, so at least one is
    // demanded.
    ASSERT_FALSE(d.lines.empty()) << text;
    for (const auto& line : d.lines) {
      for (const char* secret : kSecrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
    }
  }
  // The counterpart to the loop: masking touches log text only, and the event still delivers the
  // real key to its consumer.
  Dispatched readable = dispatch(kShareLinkTask);
  ASSERT_EQ(readable.events.size(), 1u);
  EXPECT_EQ(std::get<events::ShareLinkTask>(readable.events[0]).request.encryption_key,
            "Q09OVEVOVEtFWQ==");
  // The info line comes last because the masked debug line is written before the event is built.
  EXPECT_EQ(level_and_message(readable.lines.back()),
            "INFO [Signaling] Received share-link upload task: stagingId=st1");
}

// Compares complete strings. Each credential value ends at the next "&", so "T1" is replaced while
// the "x=1" behind it stays, and parameter names and unrelated members are untouched.
TEST(SignalingDispatchTest, MaskKeepsEverythingButTheSecrets) {
  EXPECT_EQ(
      mask_signaling_text(
          R"({"url":"https://b.example/o?X-Amz-Algorithm=A&X-Amz-Credential=C1&X-Amz-Signature=S1&X-Amz-Security-Token=T1&x=1","encryptionKey":"K1","k":null})"),
      R"({"url":"https://b.example/o?X-Amz-Algorithm=A&X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>&X-Amz-Security-Token=<redacted>&x=1","encryptionKey":"<redacted>","k":null})");
  // A null key has no value to hide and stays null, so a log reader can still tell an absent key
  // from a masked one.
  EXPECT_EQ(mask_signaling_text(R"({"encryptionKey":null})"), R"({"encryptionKey":null})");
}

}  // namespace
}  // namespace tarnbeck::signaling
