/*
 * Feeds literal JSON messages to the two push readers and compares what comes out. The tables of
 * rejected messages mostly change one field of an acceptable message, so a failing row points at
 * the check that let it through; the row's text is printed with the failure.
 */
#include "apps/endpoint/agent/services/push_messages.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent::services {
namespace {

TEST(SupportLogPush, AcceptedOnlyForThisEndpointWithARequestId) {
  struct Row {
    const char* data;
    const char* own_id;
    std::optional<std::string> want;
  };
  // The first row is the accepted form. The others cover a foreign id, an empty or numeric request
  // id, an unknown own id, a change of letter case in the type or the id, and an array in place of
  // an object.
  const Row rows[] = {
      {R"({"type":"support:collect-logs","endpointId":"ep-1","requestId":"r1"})", "ep-1", "r1"},
      {R"({"type":"support:collect-logs","endpointId":"ep-2","requestId":"r1"})", "ep-1",
       std::nullopt},
      {R"({"type":"support:collect-logs","endpointId":"ep-1","requestId":""})", "ep-1",
       std::nullopt},
      {R"({"type":"support:collect-logs","endpointId":"ep-1","requestId":5})", "ep-1",
       std::nullopt},
      // Nothing is accepted while the own id is unknown, not even an empty id that "matches".
      {R"({"type":"support:collect-logs","endpointId":"","requestId":"r1"})", "", std::nullopt},
      {R"({"type":"Support:collect-logs","endpointId":"ep-1","requestId":"r1"})", "ep-1",
       std::nullopt},
      {R"({"type":"support:collect-logs","endpointId":"EP-1","requestId":"r1"})", "ep-1",
       std::nullopt},
      {R"(["support:collect-logs","ep-1","r1"])", "ep-1", std::nullopt},
  };
  for (const Row& row : rows) {
    // parse() throws on malformed text, so each row has to be valid JSON even when its content is
    // meant to be refused.
    EXPECT_EQ(parse_support_log_request(nlohmann::json::parse(row.data), row.own_id), row.want)
        << row.data;
  }
}

TEST(PushedProgress, OtherEndpointsReportsAreRecordedWithDefaults) {
  const auto full = pushed_transfer_progress(nlohmann::json::parse(R"({"type":"signaling","data":{
      "type":"transfer-progress","endpointId":"ep-2","transferId":"t1","completedChunks":3,
      "totalChunks":9,"status":"verifying","bytesTransferred":1024,"speed":2.5,"eta":7,
      "errorMessage":"slow"}})"),
                                             "ep-1");
  ASSERT_TRUE(full);
  // The braces fill KvBody by position. The numbers all differ, so two swapped fields would show.
  EXPECT_EQ(*full, (cloud::KvBody{"t1", 3, 9, "verifying", 1024, 2.5, 7, "slow"}));

  // No "endpointId" at all, which still counts as another endpoint's report. The wrongly typed
  // fields do not reject the message: -4 and 1.5 become 0 chunks, with no rounding, and the text
  // "fast" becomes speed 0.
  const auto sparse = pushed_transfer_progress(
      nlohmann::json::parse(R"({"type":"signaling","data":{"type":"transfer-progress",
      "transferId":"t2","completedChunks":-4,"speed":"fast","totalChunks":1.5}})"),
      "ep-1");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->status, "transferring");
  EXPECT_EQ(sparse->completed_chunks, 0u);
  EXPECT_EQ(sparse->total_chunks, 0u);
  EXPECT_EQ(sparse->speed, 0.0);
  // An absent message must stay unset, which differs from an empty one.
  EXPECT_FALSE(sparse->error_message);
}

TEST(PushedProgress, IgnoredMessages) {
  struct Row {
    const char* message;
    const char* own_id;
  };
  // After the own report come an empty and a missing transfer id, a wrong outer type, a wrong
  // inner type and a missing "data" object.
  const Row rows[] = {
      // This endpoint's own report is not fed back.
      {R"({"type":"signaling","data":{"type":"transfer-progress","endpointId":"ep-1","transferId":"t"}})",
       "ep-1"},
      {R"({"type":"signaling","data":{"type":"transfer-progress","endpointId":"ep-2","transferId":""}})",
       "ep-1"},
      {R"({"type":"signaling","data":{"type":"transfer-progress","endpointId":"ep-2"}})", "ep-1"},
      {R"({"type":"push","data":{"type":"transfer-progress","transferId":"t"}})", "ep-1"},
      {R"({"type":"signaling","data":{"type":"transfer-complete","transferId":"t"}})", "ep-1"},
      {R"({"type":"signaling"})", "ep-1"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(pushed_transfer_progress(nlohmann::json::parse(row.message), row.own_id))
        << row.message;
  }
  // With no own id, no report counts as our own.
  EXPECT_TRUE(pushed_transfer_progress(
      nlohmann::json::parse(
          R"({"type":"signaling","data":{"type":"transfer-progress","endpointId":"","transferId":"t"}})"),
      ""));
}

}  // namespace
}  // namespace tarnbeck::agent::services
