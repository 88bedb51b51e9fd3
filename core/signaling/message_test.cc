// The signaling frames: what each text reads as (the debug form) or the exact error it gives,
// the exact JSON each kind is written as, and the masking of secrets in debug forms and errors.
#include "core/signaling/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnbeck::signaling {
namespace {

// Folds both results of a read into one string so that a table can hold either. A success gives
// the debug form, where secrets are masked, so a check on a secret's actual value has to look at
// the message itself.
std::string outcome(std::string_view text) {
  auto m = parse_signaling_message(text);
  if (!m) return "error: " + m.error().message;
  return signaling_message_debug(*m);
}

// The text is a borrowed pointer. Rows built with (head + "...").c_str() point into temporary
// strings that live until the end of the full expression, which here includes the run_table call.
// Storing such rows in a variable first would leave the pointers dangling.
struct Case {
  const char* text;
  std::string expected;  // the debug form, or "error: <exact text>"
};

// Uses EXPECT and not ASSERT, so one wrong row doesn't hide the rows behind it; the frame is
// printed because all rows share this line. The text ends at its first NUL, as it is passed as a C
// string.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), c.expected) << c.text;
  }
}

// Must list the tags in the order of the EP_CASE entries in message.h, since the whole error text
// is compared. A new kind changes this string as well.
const char* const kTagList =
    "one of `register`, `registered`, `transfer-task`, `signature-update`, `transfer-progress`, "
    "`sync-progress`, `transfer-cancel`, `share-link-progress`, `share-link-complete`, "
    "`share-link-error`, `share-link-heartbeat`, `share-link-task`, `fileops-request`, "
    "`fileops-response`, `endpoint-request`, `endpoint-response`, `connect-request`, "
    "`connect-response`, `epk-pin-alert`, `epk-rotate`, `shares-changed`, `force-logout`, "
    "`sync-manifest-updated`, `sync-trigger-requested`, `ping`, `pong`, `error`";

TEST(SignalingEnvelopeTest, ReadsAndRefusesFrames) {
  // Columns count from 1 and point at the last character read: in {"type":"Register" the closing
  // quote of the tag is column 18, and a second "type" key ends at column 25. Errors in a kind's
  // fields show no position, because parse_signaling_message cuts it off: the "expected a boolean"
  // rows end without one. The tag may stand first or last in an object, while in an array it must
  // be the first element.
  run_table({
      {R"({"peerId":"p1","type":"register"})", R"(Register { peer_id: "p1" })"},
      {R"({"type":"register","peerId":"p1"})", R"(Register { peer_id: "p1" })"},
      {R"({"type":"register","peerId":"p\"1"})", R"(Register { peer_id: "p\"1" })"},
      {R"({"type":"Register","peerId":"p1"})",
       std::string("error: unknown variant `Register`, expected ") + kTagList +
           " at line 1 column 18"},
      {R"({"type":"ping","extra":[1,2]})", "Ping"},
      {R"({"type":"force-logout"})", "ForceLogout"},
      {R"({"type":"pong"})", "Pong"},
      {R"({"type":"registered","success":true})", "Registered { success: true }"},
      {R"({"type":"registered","success":"true"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"type":"registered","success":null})", "error: invalid type: null, expected a boolean"},
      {R"({"type":"registered"})", "error: missing field `success`"},
      {R"({"type":"error","message":"a","message":"b"})", "error: duplicate field `message`"},
      {R"({"type":"error","message":"m"})", R"(Error { message: "m" })"},
      {R"({"type":"register","type":"register","peerId":"p"})",
       "error: duplicate field `type` at line 1 column 25"},
      {R"({"type":7})",
       "error: invalid type: integer `7`, expected variant identifier at line 1 "
       "column 9"},
      {R"({"peerId":"p1"})", "error: missing field `type` at line 1 column 15"},
      {"{\"type\":\"register\",\"peerId\":\"p1\"}\n", R"(Register { peer_id: "p1" })"},
      {R"({"type":"register","peerId":"p1"}{})", "error: trailing characters at line 1 column 34"},
      {"7",
       "error: invalid type: integer `7`, expected internally tagged enum SignalingMessage at "
       "line 1 column 1"},
      {R"({"type":"register",)", "error: EOF while parsing a value at line 1 column 19"},
      // The positional form.
      {R"(["register","p1"])", R"(Register { peer_id: "p1" })"},
      {R"(["register"])",
       "error: invalid length 0, expected struct variant SignalingMessage::Register with 1 "
       "element"},
      {R"(["register","p1","x"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["ping"])", "Ping"},
      {R"(["ping",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"([])", "error: missing field `type` at line 1 column 2"},
      {R"(["transfer-task"])",
       "error: invalid type: sequence, expected struct variant SignalingMessage::TransferTask"},
      {R"(["signature-update"])",
       "error: invalid type: sequence, expected struct variant SignalingMessage::SignatureUpdate"},
      {R"(["share-link-task"])",
       "error: invalid type: sequence, expected struct variant SignalingMessage::ShareLinkTask"},
  });
}

TEST(SignalingEnvelopeTest, NestingLimitIs127Levels) {
  // The message's own object is the first level; |levels| - 1 arrays nest under "x".
  auto nested = [](const char* head, int levels) {
    // The innermost value is a plain number and adds no level.
    std::string inner = "1";
    // Starts at 1 because the object in the head is a level already: for 127 levels the loop adds
    // 126 arrays.
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    // The head ends right after a colon, so the arrays become that member's value and one brace
    // closes the object.
    return std::string(head) + inner + "}";
  };
  // An unknown member, whose value is skipped and not stored.
  const char* skipped = R"({"type":"ping","x":)";
  // A member that is kept as JSON. Both heads have to hit the same limit, whether the value is
  // stored or skipped.
  const char* kept = R"({"type":"fileops-request","requestId":"r","request":)";
  EXPECT_EQ(outcome(nested(skipped, 127)), "Ping");
  // The head is 19 characters long and the 127th array opens level 128, so the refused bracket is
  // at column 19 + 127 = 146.
  EXPECT_EQ(outcome(nested(skipped, 128)), "error: recursion limit exceeded at line 1 column 146");
  EXPECT_TRUE(outcome(nested(kept, 127)).starts_with("FileopsRequest"));
  // The same sum with the longer head: 52 + 127 = 179.
  EXPECT_EQ(outcome(nested(kept, 128)), "error: recursion limit exceeded at line 1 column 179");
  // An error found before the deep part comes first.
  EXPECT_EQ(outcome(nested(R"({"type":"ping","type":"ping","x":)", 200)),
            "error: duplicate field `type` at line 1 column 21");
  // The first object closes before the second opens, so the extra brace at column 17 is reported
  // and the nesting behind it is not.
  EXPECT_EQ(outcome(nested(R"({"type":"ping"} {"x":)", 200)),
            "error: trailing characters at line 1 column 17");
}

TEST(SignalingTransferTest, TransferProgressAndCancel) {
  // The members that a progress object can't do without. Speed is the integer 3 on purpose of the
  // check below: a double field takes an integer and shows it as 3.0.
  const std::string req =
      R"("transferId":"t","completedChunks":1,"totalChunks":2,"status":"transferring","bytesTransferred":5,"speed":3,"eta":4)";
  // Appends members behind the required ones; each addition starts with its own comma.
  auto with = [&](const std::string& more) {
    return R"({"type":"transfer-progress",)" + req + more + "}";
  };
  // Paired by index with the expected list below, so a row added or removed here needs the same
  // change there. The rows go through null and absent optionals, the edges of u32, a negative
  // count, a misspelled key, repeated and unknown members, and then arrays of different lengths.
  std::vector<std::string> texts = {
      with(""),
      with(R"(,"errorMessage":null)"),
      R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":null,"bytesTransferred":5,"speed":3,"eta":4})",
      R"({"type":"transfer-progress","transferId":"t","completedChunks":3.0,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":3,"eta":4})",
      R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":3,"eta":1.5})",
      R"({"type":"transfer-progress","transferId":"t","completedChunks":4294967295,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":3,"eta":4})",
      R"({"type":"transfer-progress","transferId":"t","completedChunks":4294967296,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":3,"eta":4})",
      R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":"s","bytesTransferred":-5,"speed":3,"eta":4})",
      R"({"type":"transfer-progress","TransferId":"t","completedChunks":1,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":3,"eta":4})",
      with(R"(,"source":"sender","source":"receiver")"),
      with(R"(,"extra":{"any":[true]})"),
      R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":"s","bytesTransferred":5,"speed":null,"eta":4})",
      R"(["transfer-progress","t",1,2,"s",5,0,0,null])",
      R"(["transfer-progress","t",1,2,"s",5,0,0])",
      R"(["transfer-progress","t",1,2,"s",5,0,0,"e","sender","x"])",
      R"({"type":"transfer-cancel"})",
      R"({"type":"transfer-cancel","transferId":"t","other":1})",
      R"(["transfer-cancel","t"])",
      R"(["transfer-cancel"])",
      R"(["transfer-cancel","t","u"])",
  };
  // Some results are easy to misread. The key "TransferId" is unknown and skipped, so the error is
  // that `transferId` is missing. 4294967296 and -5 are "invalid value", being integers out of
  // range, while 3.0 and 1.5 are "invalid type", being floats. An array that is too short names
  // the struct variant; one that is too long says only "in sequence".
  std::vector<std::string> expected = {
      R"(TransferProgress { transfer_id: "t", completed_chunks: 1, total_chunks: 2, status: "transferring", bytes_transferred: 5, speed: 3.0, eta: 4, error_message: None, source: None })",
      R"(TransferProgress { transfer_id: "t", completed_chunks: 1, total_chunks: 2, status: "transferring", bytes_transferred: 5, speed: 3.0, eta: 4, error_message: None, source: None })",
      "error: invalid type: null, expected a string",
      "error: invalid type: floating point `3.0`, expected u32",
      "error: invalid type: floating point `1.5`, expected u64",
      R"(TransferProgress { transfer_id: "t", completed_chunks: 4294967295, total_chunks: 2, status: "s", bytes_transferred: 5, speed: 3.0, eta: 4, error_message: None, source: None })",
      "error: invalid value: integer `4294967296`, expected u32",
      "error: invalid value: integer `-5`, expected u64",
      "error: missing field `transferId`",
      "error: duplicate field `source`",
      R"(TransferProgress { transfer_id: "t", completed_chunks: 1, total_chunks: 2, status: "transferring", bytes_transferred: 5, speed: 3.0, eta: 4, error_message: None, source: None })",
      "error: invalid type: null, expected f64",
      R"(TransferProgress { transfer_id: "t", completed_chunks: 1, total_chunks: 2, status: "s", bytes_transferred: 5, speed: 0.0, eta: 0, error_message: None, source: None })",
      "error: invalid length 7, expected struct variant SignalingMessage::TransferProgress with "
      "9 elements",
      "error: invalid length 10, expected 9 elements in sequence",
      "error: missing field `transferId`",
      R"(TransferCancel { transfer_id: "t" })",
      R"(TransferCancel { transfer_id: "t" })",
      "error: invalid length 0, expected struct variant SignalingMessage::TransferCancel with 1 "
      "element",
      "error: invalid length 2, expected 1 element in sequence",
  };
  // Stops the test on unequal lists, because the loop below indexes both by the size of the first.
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outcome(texts[i]), expected[i]) << texts[i];
}

TEST(SignalingTransferTest, TransferTaskFlattened) {
  // The members that are enough for a task to read; what is left out shows which values the record
  // fills in itself.
  const std::string required =
      R"("transferId":"t","role":"sender","fileName":"f","fileSize":7,"totalChunks":1,"sourceShareId":"s","sourcePath":"/a","destShareId":"d","destPath":"/b","sourcePeer":{"endpointId":"e1"},"targetPeer":{"endpointId":"e2"})";
  auto first = parse_signaling_message(R"({"type":"transfer-task",)" + required + "}");
  ASSERT_TRUE(first) << first.error().message;
  // With the tag last, the other members arrive before the kind is known, so this also checks that
  // the reader keeps them until then. The result must equal the one with the tag first.
  auto last = parse_signaling_message("{" + required + R"(,"type":"transfer-task"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*first, *last);
  const auto& task = std::get<msg::TransferTask>(*first).task;
  // 33554432 is 32 * 1024 * 1024, the value taken when "chunkSize" is absent. An explicit null
  // does not select it and is refused further down.
  EXPECT_EQ(task.chunk_size, 33554432u);
  EXPECT_EQ(task.checksum, "");
  // These four were absent from the frame and have to be none, not an empty value.
  EXPECT_FALSE(task.mtime || task.transfer_method || task.sync_context || task.epk_task_auth);
  // The written form fixes which empty values are visible. transferMethod, requestedVia,
  // maxBytesPerSec and a peer's peerId are written as null, while mtime, the sync context and the
  // task authorisation are left out altogether.
  EXPECT_EQ(
      signaling_message_to_text(*first),
      R"({"type":"transfer-task","transferId":"t","role":"sender","fileName":"f","fileSize":7,)"
      R"("totalChunks":1,"chunkSize":33554432,"checksum":"","sourceShareId":"s","sourcePath":"/a",)"
      R"("destShareId":"d","destPath":"/b","sourcePeer":{"endpointId":"e1","endpointName":"",)"
      R"("peerId":null,"multiaddrs":[],"x25519PublicKey":null},"targetPeer":{"endpointId":"e2",)"
      R"("endpointName":"","peerId":null,"multiaddrs":[],"x25519PublicKey":null},"resumeFromChunk":0,)"
      R"("isResume":false,"isFolder":false,"transferMethod":null,"requestedVia":null,)"
      R"("maxBytesPerSec":null,"deleteSourceAfterTransfer":false})");
  // Appends to the required members and returns the debug form or the error, so a variation can be
  // compared with the plain task.
  auto with = [&](const std::string& more) {
    return outcome(R"({"type":"transfer-task",)" + required + more + "}");
  };
  // The first "fileSize" is among the required members, so this one is the second. Flattening does
  // not turn off the duplicate check.
  EXPECT_EQ(with(R"(,"fileSize":8)"), "error: duplicate field `fileSize`");
  // Null for an optional member and an unknown member both change nothing: the debug form equals
  // that of the plain task.
  EXPECT_EQ(with(R"(,"transferMethod":null,"extra":1)"), signaling_message_debug(*first));
  // A defaulted member that isn't optional may be absent but not null.
  EXPECT_EQ(with(R"(,"chunkSize":null)"), "error: invalid type: null, expected u32");
  // The C++ spelling of the key is not an alias. It is skipped as unknown, and the first required
  // member is reported missing.
  EXPECT_EQ(outcome(R"({"type":"transfer-task","transfer_id":"t"})"),
            "error: missing field `transferId`");
}

TEST(SignalingSyncTest, SyncMessages) {
  // The six members of a sync-progress object that have no default and are not optional.
  const std::string six =
      R"("syncPairId":"p","phase":"scanning","completedFiles":1,"plannedFiles":2,"bytesTransferred":3,"plannedBytes":4)";
  auto sync = parse_signaling_message(R"({"type":"sync-progress",)" + six + "}");
  ASSERT_TRUE(sync);
  // Of the members that were not sent, the four receive counters are written as 0 and the optional
  // ones are left out, so the written text is longer than the text that was read.
  EXPECT_EQ(signaling_message_to_text(*sync),
            R"({"type":"sync-progress","syncPairId":"p","phase":"scanning","completedFiles":1,)"
            R"("plannedFiles":2,"bytesTransferred":3,"plannedBytes":4,"completedReceiveFiles":0,)"
            R"("plannedReceiveFiles":0,"receivedBytes":0,"plannedReceiveBytes":0})");
  EXPECT_EQ(
      signaling_message_debug(*sync),
      R"(SyncProgress { sync_pair_id: "p", activity_id: None, local_role: None, phase: "scanning", completed_files: 1, planned_files: 2, bytes_transferred: 3, planned_bytes: 4, bytes_per_second: None, eta_seconds: None, completed_receive_files: 0, planned_receive_files: 0, received_bytes: 0, planned_receive_bytes: 0, received_bytes_per_second: None, receive_eta_seconds: None, error: None })");
  auto of = [&](const std::string& more) {
    return outcome(R"({"type":"sync-progress",)" + six + more + "}");
  };
  // A counter with a default refuses null, in contrast to the optional rate in the next check,
  // where null reads like a missing member.
  EXPECT_EQ(of(R"(,"receivedBytes":null)"), "error: invalid type: null, expected u64");
  EXPECT_EQ(of(R"(,"bytesPerSecond":null)"), signaling_message_debug(*sync));
  // Searches for the one field instead of comparing the whole form, which the check above already
  // fixes.
  EXPECT_TRUE(of(R"(,"activityId":"a")").find(R"(activity_id: Some("a"))") != std::string::npos);
  // The two short arrays both report length 3, although one holds three values and the other a
  // single one: activityId and localRole are defaulted when absent, so phase at index 3 is the
  // first field that can't be filled. The version is signed, and 9223372036854775808 is one more
  // than an i64 holds.
  run_table({
      {R"(["sync-progress","p",null,null,"scanning",1,2,3,4])",
       R"(SyncProgress { sync_pair_id: "p", activity_id: None, local_role: None, phase: "scanning", completed_files: 1, planned_files: 2, bytes_transferred: 3, planned_bytes: 4, bytes_per_second: None, eta_seconds: None, completed_receive_files: 0, planned_receive_files: 0, received_bytes: 0, planned_receive_bytes: 0, received_bytes_per_second: None, receive_eta_seconds: None, error: None })"},
      {R"(["sync-progress","p",null,null])",
       "error: invalid length 3, expected struct variant SignalingMessage::SyncProgress with 17 "
       "elements"},
      {R"(["sync-progress","p"])",
       "error: invalid length 3, expected struct variant SignalingMessage::SyncProgress with 17 "
       "elements"},
      {R"({"type":"sync-manifest-updated","syncPairId":"p","peerEndpointId":"e","version":-3,"r2Key":"k"})",
       R"(SyncManifestUpdated { sync_pair_id: "p", peer_endpoint_id: "e", version: -3, r2_key: "k" })"},
      {R"({"type":"sync-manifest-updated","syncPairId":"p","peerEndpointId":"e","version":9223372036854775808,"r2Key":"k"})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"sync-trigger-requested"})", "error: missing field `syncPairId`"},
      {R"({"type":"sync-trigger-requested","syncPairId":"p"})",
       R"(SyncTriggerRequested { sync_pair_id: "p" })"},
  });
}

TEST(SignalingShareLinkTest, ProgressAndStatusMessages) {
  // 18446744073709551615 is the largest u64 and must read without loss. 1e3 is a whole number but
  // is written as a float, so it is refused and shown as 1000.0. The array with four values fails
  // because totalFiles is optional without being defaulted; with null in its place the same array
  // reads. The parts show that an array and an object may be mixed within one list.
  run_table({
      {R"({"type":"share-link-progress","stagingId":"s","bytesUploaded":18446744073709551615,"totalBytes":1,"filesUploaded":null})",
       R"(ShareLinkProgress { staging_id: "s", bytes_uploaded: 18446744073709551615, total_bytes: 1, files_uploaded: None, total_files: None })"},
      {R"({"type":"share-link-progress","stagingId":"s","bytesUploaded":1,"totalBytes":1,"totalFiles":3})",
       R"(ShareLinkProgress { staging_id: "s", bytes_uploaded: 1, total_bytes: 1, files_uploaded: None, total_files: Some(3) })"},
      {R"({"type":"share-link-progress","stagingId":"s","bytesUploaded":1e3,"totalBytes":1})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"share-link-progress","stagingId":null,"bytesUploaded":1,"totalBytes":1})",
       "error: invalid type: null, expected a string"},
      {R"(["share-link-progress","s",1,2,null])",
       "error: invalid length 4, expected struct variant SignalingMessage::ShareLinkProgress "
       "with 5 elements"},
      {R"(["share-link-progress","s",1,2,null,null])",
       R"(ShareLinkProgress { staging_id: "s", bytes_uploaded: 1, total_bytes: 2, files_uploaded: None, total_files: None })"},
      {R"({"type":"share-link-complete","stagingId":"s","uploadedParts":null})",
       R"(ShareLinkComplete { staging_id: "s", uploaded_parts: None })"},
      {R"({"type":"share-link-complete","stagingId":"s","uploadedParts":[[1,"e"],{"etag":"f","partNumber":2}]})",
       R"(ShareLinkComplete { staging_id: "s", uploaded_parts: Some([UploadedPart { part_number: 1, etag: "e" }, UploadedPart { part_number: 2, etag: "f" }]) })"},
      {R"({"type":"share-link-complete","stagingId":"s","uploadedParts":[{"partNumber":4294967296,"etag":"e"}]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"share-link-error","stagingId":"s"})", "error: missing field `error`"},
      {R"(["share-link-heartbeat","s"])", R"(ShareLinkHeartbeat { staging_id: "s" })"},
  });
}

// The members stand in the order in which the writer puts them and no empty one is present,
// because a test below expects the written text to equal this one byte for byte. The URLs carry
// marker values in their credentials, which the tests search for in debug forms and errors.
// Changing a marker means changing those searches too, or they would pass without checking a
// thing.
const char* const kTaskText =
    R"({"type":"share-link-task","stagingId":"s","shareId":"h","path":"/p","isFolder":true,)"
    R"("chunkSize":5,"fileSize":9,"urls":[{"key":"k","url":"https://b.example/o?X-Amz-Algorithm=A&X-Amz-Credential=CRED123&X-Amz-Signature=SIG456"}],)"
    R"("manifest":{"files":[{"path":"a","size":1},{"path":"b","size":2,"sourceMtimeMs":3}],"totalBytes":3},)"
    R"("package":{"indexVersion":1,"totalEntries":2,"archiveSize":3},)"
    R"("multipart":{"partUrls":["https://b.example/p?X-Amz-Security-Token=TOK789&x=1"],"partSize":5},)"
    R"("encryptionKey":"Q09OVEVOVEtFWQ=="})";

TEST(SignalingShareLinkTest, DebugFormHidesTaskAuthorisationAndEveryQuery) {
  // Built directly and not read from a frame, so the parameter names in the URLs can be ones that
  // are not known credentials.
  ShareLinkUploadRequest r;
  r.staging_id = "s";
  // "plain" and "x" are ordinary names. The debug form still has to drop everything behind the
  // question mark, so masking can't depend on a list of parameter names.
  r.urls = {{"_chunks/0", "https://b.example/o?plain=QUERYSECRET&x=1"}};
  // The part URLs are a separate list from "urls" and need the same masking.
  r.multipart = MultipartConfig{{"https://b.example/p?partsecret=PARTSECRET"}, 5};
  // Two fields get a marker, one of them not the signature, to show that the authorisation is
  // hidden as a whole and not just its signature.
  crypto::EpkTaskAuthV1 auth;
  auth.org_id = "ORGSECRET";
  auth.signature = "SIGSECRET";
  r.epk_task_auth = auth;
  // Calls the codec on the request itself, so the masking is shown to belong to the request and
  // not to the message around it.
  const std::string debug = codec::debug(r);
  EXPECT_NE(debug.find(R"(epk_task_auth: Some("<redacted>"))"), std::string::npos) << debug;
  // Host and path stay readable, which keeps the log line useful; only the query is replaced.
  EXPECT_NE(debug.find("https://b.example/o?<redacted>"), std::string::npos) << debug;
  // The positive checks above would still hold if a value were masked in one place and printed in
  // another, so each marker must be absent from the whole text.
  for (const char* secret : {"QUERYSECRET", "PARTSECRET", "ORGSECRET", "SIGSECRET"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
  }
  // The written form keeps everything: it is what the pending task file holds.
  EXPECT_NE(serialize_share_link_upload_request(r).find("SIGSECRET"), std::string::npos);
}

TEST(SignalingShareLinkTest, TaskReadsWritesAndHidesSecrets) {
  auto task = parse_signaling_message(kTaskText);
  ASSERT_TRUE(task) << task.error().message;
  // Byte equality covers member order, compactness and the omission of the unset sourceMtimeMs and
  // epkTaskAuth. It also shows that writing masks nothing, as the peer needs the real URLs and
  // key.
  EXPECT_EQ(signaling_message_to_text(*task), kTaskText);
  std::string debug = signaling_message_debug(*task);
  EXPECT_NE(debug.find(R"(encryption_key: Some("<redacted>"))"), std::string::npos) << debug;
  // The key and the three URL credentials, one of which sits in a part URL and not in "urls".
  for (const char* secret : {"Q09OVEVOVEtFWQ==", "CRED123", "SIG456", "TOK789"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
  }
  // The same request as a pending task file reads the same.
  std::string body = std::string(kTaskText);
  // Starts at 1 to keep the opening brace, and removes the tag together with its comma, so that
  // the text begins with {"stagingId".
  body.erase(1, std::string_view(R"("type":"share-link-task",)").size());
  auto file = deserialize_share_link_upload_request(body);
  ASSERT_TRUE(file);
  // The two readers must agree on the request. std::get throws if the message were of another
  // kind, which would also fail the test.
  EXPECT_EQ(*file, std::get<msg::ShareLinkTask>(*task).task);
  // Writing gives the same text back without a "type" member: the tag belongs to the message, not
  // to the request.
  EXPECT_EQ(serialize_share_link_upload_request(*file), body);

  // Has no closing brace, so each use appends further members and then closes the object.
  const std::string head =
      R"({"type":"share-link-task","stagingId":"s","shareId":"h","path":"/p","isFolder":false,"chunkSize":5,"fileSize":9)";
  auto bare = parse_signaling_message(head + "}");
  ASSERT_TRUE(bare);
  // "urls" may be absent and then reads as an empty list, yet it is always written, as []. The
  // optional members are not written when none.
  EXPECT_EQ(signaling_message_to_text(*bare), head + R"(,"urls":[]})");
  EXPECT_NE(signaling_message_debug(*bare).find("encryption_key: None"), std::string::npos);
  // Null is fine for the optional manifest, key and authorisation and gives the bare task, but not
  // for the "urls" list. Inside the manifest a file's time may be left off an array, so ["c",4]
  // reads, while ["b"] lacks the size and is refused. The last row puts a presigned URL where a
  // list belongs: the error quotes the string it found, and the quoted query has to be masked.
  run_table({
      {(head + R"(,"urls":null})").c_str(), "error: invalid type: null, expected a sequence"},
      {(head + R"(,"manifest":null,"encryptionKey":null,"epkTaskAuth":null})").c_str(),
       signaling_message_debug(*bare)},
      {(head + R"(,"manifest":{"files":[["b",2,3],["c",4]],"totalBytes":6}})").c_str(),
       R"(ShareLinkTask { task: ShareLinkUploadRequest { staging_id: "s", share_id: "h", path: "/p", is_folder: false, chunk_size: 5, file_size: 9, urls: [], manifest: Some(ShareLinkManifest { files: [ManifestFile { path: "b", size: 2, source_mtime_ms: Some(3) }, ManifestFile { path: "c", size: 4, source_mtime_ms: None }], total_bytes: 6 }), package: None, multipart: None, encryption_key: None, source_mtime_ms: None, epk_task_auth: None } })"},
      {(head + R"(,"manifest":{"files":[["b"]],"totalBytes":6}})").c_str(),
       "error: invalid length 1, expected struct ManifestFile with 3 elements"},
      {(head + R"(,"manifest":{"files":null,"totalBytes":1}})").c_str(),
       "error: invalid type: null, expected a sequence"},
      // A multipart task without its part list is refused; an empty list reads.
      {(head + R"(,"multipart":{"partSize":1}})").c_str(), "error: missing field `partUrls`"},
      {(head + R"(,"multipart":{"partUrls":[],"partSize":1}})").c_str(),
       R"(ShareLinkTask { task: ShareLinkUploadRequest { staging_id: "s", share_id: "h", path: "/p", is_folder: false, chunk_size: 5, file_size: 9, urls: [], manifest: None, package: None, multipart: Some(MultipartConfig { part_urls: [], part_size: 1 }), encryption_key: None, source_mtime_ms: None, epk_task_auth: None } })"},
      {(head + R"(,"package":{"indexVersion":4294967296,"totalEntries":1,"archiveSize":1}})")
           .c_str(),
       "error: invalid value: integer `4294967296`, expected u32"},
      {(head + R"(,"urls":"https://b.example/o?X-Amz-Signature=SECRETSIG"})").c_str(),
       R"(error: invalid type: string "https://b.example/o?<redacted>", expected a sequence)"},
  });
  // A pending task file's error carries its position.
  auto refused = deserialize_share_link_upload_request(R"({"stagingId":"s"})");
  // ASSERT, because error() is read next and is only there after a failure.
  ASSERT_FALSE(refused);
  // Column 17 is the closing brace, where the reader knows that `shareId` did not come. A field
  // error of a signaling frame would have lost this position, as parse_signaling_message removes
  // it.
  EXPECT_EQ(refused.error().message, "missing field `shareId` at line 1 column 17");

  // A pending task file by position: the eleven fields up to the content key must all be
  // there; only the last two may be left off.
  struct FileCase {
    const char* text;
    std::string expected;  // the written form, or "error: <exact text>"
  };
  // The written form of the shortest array below. Its null values are left out, and the empty list
  // is kept.
  const std::string bare_file =
      R"({"stagingId":"s","shareId":"h","path":"/p","isFolder":false,"chunkSize":5,"fileSize":9,"urls":[]})";
  // The first row has eleven values and leaves off the source time and the authorisation. The
  // second adds a source time of -1, which shows that the time is signed. The other two stop after
  // ten and seven values, and the reported length is the number of values present. The columns, 42
  // and 27, are those of the closing bracket.
  const FileCase files[] = {
      {R"(["s","h","/p",false,5,9,[],null,null,null,null])", bare_file},
      {R"(["s","h","/p",false,5,9,[],null,null,null,"k",-1])",
       R"({"stagingId":"s","shareId":"h","path":"/p","isFolder":false,"chunkSize":5,"fileSize":9,"urls":[],"encryptionKey":"k","sourceMtimeMs":-1})"},
      {R"(["s","h","/p",false,5,9,[],null,null,null])",
       "error: invalid length 10, expected struct ShareLinkUploadRequest with 13 elements at line "
       "1 column 42"},
      {R"(["s","h","/p",false,5,9,[]])",
       "error: invalid length 7, expected struct ShareLinkUploadRequest with 13 elements at line 1 "
       "column 27"},
  };
  for (const auto& c : files) {
    auto read = deserialize_share_link_upload_request(c.text);
    // One string for both outcomes, like outcome() above, but a success gives the written JSON and
    // not the debug form, since the array has to come back as an object.
    EXPECT_EQ(read ? serialize_share_link_upload_request(*read) : "error: " + read.error().message,
              c.expected)
        << c.text;
  }
}

TEST(SignalingRelayTest, RelayedAndConnectMessages) {
  // A null request is kept as a JSON value while a missing one is an error. The keys of "data"
  // arrive as b, a and are shown as a, b, because the JSON object sorts them. The connect rows
  // show that a fault deep within an offer refuses the whole message, and that nat may be null or
  // absent. In an array, leaving off both trailing values and leaving off just one give the same
  // "invalid length 5", because nat has a default and targetEndpointId has none.
  run_table({
      {R"({"type":"fileops-request","requestId":"r","request":null})",
       R"(FileopsRequest { request_id: "r", request: Null })"},
      {R"({"type":"fileops-request","requestId":"r"})", "error: missing field `request`"},
      {R"({"type":"fileops-response","requestId":"r","data":{"b":[1,"x"],"a":true}})",
       R"(FileopsResponse { request_id: "r", data: Object {"a": Bool(true), "b": Array [Number(1), String("x")]} })"},
      {R"({"type":"endpoint-request","requestId":"r","protocol":"p","request":1,"epkAuth":null})",
       R"(EndpointRequest { request_id: "r", protocol: "p", request: Number(1), epk_auth: None })"},
      {R"({"type":"endpoint-request","requestId":"r","protocol":"p","request":1,"epkAuth":{"ts":1,"nonce":"n"}})",
       "error: missing field `signature`"},
      {R"({"type":"endpoint-response","requestId":"r","response":[]})",
       R"(EndpointResponse { request_id: "r", response: Array [] })"},
      {R"({"type":"connect-request","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":null,"targetEndpointId":null})",
       R"(ConnectRequest { request_id: "r", from_endpoint_id: "e", peer_id: "p", multiaddrs: [], nat: None, target_endpoint_id: None })"},
      {R"({"type":"connect-response","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[1]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"connect-request","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":{"version":256,"sessionId":"s","generation":1,"gatheredAtMs":1,"candidates":[]}})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"type":"connect-request","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":{"version":1,"sessionId":"s","generation":1,"candidates":[]}})",
       "error: missing field `gatheredAtMs`"},
      {R"({"type":"connect-request","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":{"version":1,"sessionId":"s","generation":1,"gatheredAtMs":1,"candidates":[{"kind":"relay","multiaddr":"m","priority":1}]}})",
       "error: unknown variant `relay`, expected `host` or `server-reflexive`"},
      // A peer's offer whose candidate kind is a number fails the whole message, wherever its
      // tag stands.
      {R"({"type":"connect-request","requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":{"version":1,"sessionId":"s","generation":1,"gatheredAtMs":1,"candidates":[{"kind":1,"multiaddr":"m","priority":1}]}})",
       "error: invalid type: integer `1`, expected string or map"},
      {R"({"requestId":"r","fromEndpointId":"e","peerId":"p","multiaddrs":[],"nat":{"version":1,"sessionId":"s","generation":1,"gatheredAtMs":1,"candidates":[{"kind":0,"multiaddr":"m","priority":1}]},"type":"connect-request"})",
       "error: invalid type: integer `0`, expected string or map"},
      {R"(["connect-request","r","e","p",[],null,null])",
       R"(ConnectRequest { request_id: "r", from_endpoint_id: "e", peer_id: "p", multiaddrs: [], nat: None, target_endpoint_id: None })"},
      {R"(["connect-request","r","e","p",[]])",
       "error: invalid length 5, expected struct variant SignalingMessage::ConnectRequest with 6 "
       "elements"},
      {R"(["connect-response","r","e","p",[],null])",
       "error: invalid length 5, expected struct variant SignalingMessage::ConnectResponse with "
       "6 elements"},
  });
}

TEST(SignalingSharesTest, ShareChangeSignatureAndKeyPinning) {
  // Nested records accept arrays as well, with their own length check: a share needs three values
  // and a folder signature four. A nested record is named as "struct SharesChangedEntry", a kind
  // as "struct variant SignalingMessage::SharesChanged". The pin alert reads without its
  // fingerprints as an object, but its array must hold all four values, and the rotation refuses a
  // fifth.
  run_table({
      {R"({"type":"shares-changed","shares":[]})", "SharesChanged { shares: [] }"},
      {R"({"type":"shares-changed","shares":[["i","n","/l"]]})",
       R"(SharesChanged { shares: [SharesChangedEntry { id: "i", name: "n", local_path: "/l" }] })"},
      {R"({"type":"shares-changed","shares":[["i","n"]]})",
       "error: invalid length 2, expected struct SharesChangedEntry with 3 elements"},
      {R"({"type":"shares-changed","shares":[5]})",
       "error: invalid type: integer `5`, expected struct SharesChangedEntry"},
      {R"({"type":"shares-changed"})", "error: missing field `shares`"},
      {R"(["shares-changed"])",
       "error: invalid length 0, expected struct variant SignalingMessage::SharesChanged with 1 "
       "element"},
      {R"({"type":"signature-update","shareId":"s","signature":{"fileCount":1,"totalSize":2,"maxMtime":3,"signature":"ab"}})",
       R"(SignatureUpdate { event: SignatureUpdateEvent { share_id: "s", signature: FolderSignature { file_count: 1, total_size: 2, max_mtime: 3, signature: "ab" } } })"},
      {R"({"type":"signature-update","shareId":"s","signature":[1,2,3]})",
       "error: invalid length 3, expected struct FolderSignature with 4 elements"},
      {R"({"type":"epk-pin-alert","reason":"first-seen","timestampMs":1})",
       R"(EpkPinAlert { pinned_fingerprint: None, offered_fingerprint: None, reason: "first-seen", timestamp_ms: 1 })"},
      {R"(["epk-pin-alert",null,"f","mismatch"])",
       "error: invalid length 3, expected struct variant SignalingMessage::EpkPinAlert with 4 "
       "elements"},
      {R"({"type":"epk-rotate","newPublicKey":"k","newFingerprint":"f","rotationSignature":"s"})",
       "error: missing field `timestamp`"},
      {R"(["epk-rotate","k","f","s",1,2])",
       "error: invalid length 5, expected 4 elements in sequence"},
  });
}

TEST(SignalingWriteTest, EveryKindWritesExactly) {
  cloud::TransferTask task;
  task.transfer_id = "t";
  task.role = "receiver";
  task.file_name = "f";
  task.file_size = 1;
  task.total_chunks = 1;
  task.source_peer.endpoint_id = "a";
  task.target_peer.endpoint_id = "b";
  // Negative, to show that the time is signed and is written when it is present; the task read
  // earlier leaves it out.
  task.mtime = -5;
  ShareLinkUploadRequest upload;
  upload.staging_id = "s";
  // The only optional member set on the request, so its text shows that the other optional ones
  // are left out while empty strings, zeros and the empty "urls" are written.
  upload.source_mtime_ms = 12;
  msg::ConnectRequest connect;
  connect.request_id = "r";
  connect.multiaddrs = {"/m"};
  // The candidate has a base address here, so "baseMultiaddr" is written.
  connect.nat =
      NatTraversalOffer{1, "sid", 2, 3, {{NatCandidateKind::kServerReflexive, "/x", 9, "/b"}}};
  // Sets nothing but the target, which is the reverse of the connect request: nat is left out, the
  // target is written, and the empty strings and the empty list stay visible.
  msg::ConnectResponse answer;
  answer.target_endpoint_id = "e";
  // Each row is checked in both directions, so the text must be exactly what the writer gives:
  // compact, in field order, with object keys sorted. Kinds with optional members have rows with
  // and without them. The first progress row has a NaN rate, which becomes null, and the second an
  // error text with a quote, which must be escaped.
  const std::vector<std::pair<SignalingMessage, std::string>> cases = {
      {msg::Register{"p1"}, R"({"type":"register","peerId":"p1"})"},
      {msg::Registered{true}, R"({"type":"registered","success":true})"},
      {msg::TransferTask{task},
       R"({"type":"transfer-task","transferId":"t","role":"receiver","fileName":"f","fileSize":1,)"
       R"("totalChunks":1,"chunkSize":33554432,"checksum":"","mtime":-5,"sourceShareId":"","sourcePath":"",)"
       R"("destShareId":"","destPath":"","sourcePeer":{"endpointId":"a","endpointName":"","peerId":null,)"
       R"("multiaddrs":[],"x25519PublicKey":null},"targetPeer":{"endpointId":"b","endpointName":"",)"
       R"("peerId":null,"multiaddrs":[],"x25519PublicKey":null},"resumeFromChunk":0,"isResume":false,)"
       R"("isFolder":false,"transferMethod":null,"requestedVia":null,"maxBytesPerSec":null,)"
       R"("deleteSourceAfterTransfer":false})"},
      {msg::SignatureUpdate{{"s", {1, 2, 3, "ab"}}},
       R"({"type":"signature-update","shareId":"s","signature":{"fileCount":1,"totalSize":2,"maxMtime":3,"signature":"ab"}})"},
      {msg::TransferProgress{"t", 1, 2, "completed", 3, std::numeric_limits<double>::quiet_NaN(), 4,
                             std::nullopt, "receiver"},
       R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":"completed","bytesTransferred":3,"speed":null,"eta":4,"source":"receiver"})"},
      {msg::TransferProgress{"t", 1, 2, "failed", 3, 0.25, 4, "e\"x", std::nullopt},
       R"({"type":"transfer-progress","transferId":"t","completedChunks":1,"totalChunks":2,"status":"failed","bytesTransferred":3,"speed":0.25,"eta":4,"errorMessage":"e\"x"})"},
      {msg::SyncProgress{"p", "a", "source", "completed", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                         "x"},
       R"({"type":"sync-progress","syncPairId":"p","activityId":"a","localRole":"source","phase":"completed",)"
       R"("completedFiles":1,"plannedFiles":2,"bytesTransferred":3,"plannedBytes":4,"bytesPerSecond":5,)"
       R"("etaSeconds":6,"completedReceiveFiles":7,"plannedReceiveFiles":8,"receivedBytes":9,)"
       R"("plannedReceiveBytes":10,"receivedBytesPerSecond":11,"receiveEtaSeconds":12,"error":"x"})"},
      {msg::TransferCancel{"t"}, R"({"type":"transfer-cancel","transferId":"t"})"},
      {msg::ShareLinkProgress{"s", 1, 2, std::nullopt, std::nullopt},
       R"({"type":"share-link-progress","stagingId":"s","bytesUploaded":1,"totalBytes":2})"},
      {msg::ShareLinkProgress{"s", 1, 2, 3, 4},
       R"({"type":"share-link-progress","stagingId":"s","bytesUploaded":1,"totalBytes":2,"filesUploaded":3,"totalFiles":4})"},
      {msg::ShareLinkComplete{"s", std::vector<UploadedPart>{}},
       R"({"type":"share-link-complete","stagingId":"s","uploadedParts":[]})"},
      {msg::ShareLinkComplete{"s", std::vector<UploadedPart>{{1, "e"}}},
       R"({"type":"share-link-complete","stagingId":"s","uploadedParts":[{"partNumber":1,"etag":"e"}]})"},
      {msg::ShareLinkComplete{"s", std::nullopt},
       R"({"type":"share-link-complete","stagingId":"s"})"},
      {msg::ShareLinkError{"s", "boom"},
       R"({"type":"share-link-error","stagingId":"s","error":"boom"})"},
      {msg::ShareLinkHeartbeat{"s"}, R"({"type":"share-link-heartbeat","stagingId":"s"})"},
      {msg::ShareLinkTask{upload},
       R"({"type":"share-link-task","stagingId":"s","shareId":"","path":"","isFolder":false,"chunkSize":0,"fileSize":0,"urls":[],"sourceMtimeMs":12})"},
      {msg::FileopsRequest{"r", nullptr},
       R"({"type":"fileops-request","requestId":"r","request":null})"},
      {msg::FileopsResponse{"r", nlohmann::json{{"z", 1}, {"a", {true, "x"}}}},
       R"({"type":"fileops-response","requestId":"r","data":{"a":[true,"x"],"z":1}})"},
      {msg::EndpointRequest{"r", "p", 1, crypto::EpkAuthEnvelope{5, "n", "s", std::nullopt}},
       R"({"type":"endpoint-request","requestId":"r","protocol":"p","request":1,"epkAuth":{"ts":5,"nonce":"n","signature":"s"}})"},
      {msg::EndpointRequest{"r", "p", "q", std::nullopt},
       R"({"type":"endpoint-request","requestId":"r","protocol":"p","request":"q"})"},
      {msg::EndpointResponse{"r", nlohmann::json::array()},
       R"({"type":"endpoint-response","requestId":"r","response":[]})"},
      {connect,
       R"({"type":"connect-request","requestId":"r","fromEndpointId":"","peerId":"","multiaddrs":["/m"],)"
       R"("nat":{"version":1,"sessionId":"sid","generation":2,"gatheredAtMs":3,"candidates":[{"kind":"server-reflexive","multiaddr":"/x","priority":9,"baseMultiaddr":"/b"}]}})"},
      {answer,
       R"({"type":"connect-response","requestId":"","fromEndpointId":"","peerId":"","multiaddrs":[],"targetEndpointId":"e"})"},
      {msg::EpkPinAlert{std::nullopt, std::nullopt, "removal-attempted", 0},
       R"({"type":"epk-pin-alert","pinnedFingerprint":null,"offeredFingerprint":null,"reason":"removal-attempted","timestampMs":0})"},
      {msg::EpkPinAlert{"a", "b", "mismatch", 7},
       R"({"type":"epk-pin-alert","pinnedFingerprint":"a","offeredFingerprint":"b","reason":"mismatch","timestampMs":7})"},
      {msg::EpkRotate{"k", "f", "s", 9},
       R"({"type":"epk-rotate","newPublicKey":"k","newFingerprint":"f","rotationSignature":"s","timestamp":9})"},
      {msg::SharesChanged{{{"i", "n", "/l"}}},
       R"({"type":"shares-changed","shares":[{"id":"i","name":"n","localPath":"/l"}]})"},
      {msg::SharesChanged{}, R"({"type":"shares-changed","shares":[]})"},
      {msg::ForceLogout{}, R"({"type":"force-logout"})"},
      {msg::SyncManifestUpdated{"p", "e", -1, "k"},
       R"({"type":"sync-manifest-updated","syncPairId":"p","peerEndpointId":"e","version":-1,"r2Key":"k"})"},
      {msg::SyncTriggerRequested{"p"}, R"({"type":"sync-trigger-requested","syncPairId":"p"})"},
      {msg::Ping{}, R"({"type":"ping"})"},
      {msg::Pong{}, R"({"type":"pong"})"},
      {msg::Error{"m"}, R"({"type":"error","message":"m"})"},
  };
  // Sized through SignalingMessage::variant, the base class, because std::variant_size is defined
  // for std::variant itself and not for a struct derived from it. A new alternative therefore
  // enlarges the list without a change here.
  std::vector<bool> seen(std::variant_size_v<SignalingMessage::variant>, false);
  for (const auto& [message, text] : cases) {
    // Marked before the checks, so a row with a wrong text still counts as covering its kind.
    seen[message.index()] = true;
    EXPECT_EQ(signaling_message_to_text(message), text);
    auto back = parse_signaling_message(text);
    const auto* progress = std::get_if<msg::TransferProgress>(&message);
    // The pointer is null for other kinds and has to be tested first. Only the NaN row enters this
    // branch.
    if (progress != nullptr && !std::isfinite(progress->speed)) {
      // "speed":null is what a not-finite rate is written as; it does not read back.
      EXPECT_EQ(outcome(text), "error: invalid type: null, expected f64");
      // Skips the comparison below, which has no message to compare with here; NaN would not equal
      // itself in any case.
      continue;
    }
    // Ends the whole test on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    // Compares values and not texts, so it would notice a field that is written but read into the
    // wrong place.
    EXPECT_EQ(*back, message) << text;
  }
  // Fails for each kind of the variant without a row above and names it by its index, which counts
  // from 0 in the order of the alternatives.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " not written";
}

TEST(SignalingDebugTest, DebugForms) {
  // The kind converts to a message through the constructors inherited from the variant. A record
  // without fields shows as its bare name, without braces.
  EXPECT_EQ(signaling_message_debug(msg::Ping{}), "Ping");
  EXPECT_EQ(signaling_message_debug(msg::ForceLogout{}), "ForceLogout");
  // Strings are escaped in the debug form, so a quote within an id can't be taken for the end of
  // the value.
  EXPECT_EQ(signaling_message_debug(msg::Register{"p\"1"}), R"(Register { peer_id: "p\"1" })");
  // The rate is shown as 0.0, unlike the integer zeros, and both optionals are shown as None
  // although the written JSON leaves them out.
  EXPECT_EQ(
      signaling_message_debug(msg::TransferProgress{"t", 0, 0, "s", 0, 0.0, 0, {}, {}}),
      R"(TransferProgress { transfer_id: "t", completed_chunks: 0, total_chunks: 0, status: "s", bytes_transferred: 0, speed: 0.0, eta: 0, error_message: None, source: None })");
}

TEST(SignalingReaderTest, EveryPrefixIsRefused) {
  const std::string text(kTaskText);
  // Stops before the full length, as the complete text does read. It starts at 0, so the empty
  // frame is covered too.
  for (size_t n = 0; n < text.size(); ++n) {
    auto r = parse_signaling_message(std::string_view(text).substr(0, n));
    // Also needed for the lines below, which read the error; the number printed is the length of
    // the prefix.
    ASSERT_FALSE(r) << n;
    // Many of these prefixes end within or behind the presigned URL, and no error for them may
    // quote its credentials.
    EXPECT_EQ(r.error().message.find("SIG456"), std::string::npos);
    EXPECT_EQ(r.error().message.find("CRED123"), std::string::npos);
  }
}

// Records read from parsed signaling content take a value only under its exact key; any other
// key, however close, is skipped and what it carried is dropped.
TEST(SignalingKeysTest, RecognisesExactKeysOnly) {
  // Each row varies the spelling of one key. Snake case, a capital first letter and an empty key
  // all leave the base address unset. In the "Kind" row the skipped member holds "relay", a name
  // that would be refused if it were read at all.
  const struct {
    const char* json;
    const char* nat;  // the candidate read, as its fields
  } nat_cases[] = {
      {R"({"kind":"host","multiaddr":"/m","priority":1,"baseMultiaddr":"/b"})", "host /m 1 /b"},
      {R"({"kind":"host","multiaddr":"/m","priority":1,"base_multiaddr":"/b"})", "host /m 1 -"},
      {R"({"kind":"host","multiaddr":"/m","priority":1,"BaseMultiaddr":"/b"})", "host /m 1 -"},
      {R"({"Kind":"relay","kind":"host","multiaddr":"/m","priority":1})", "host /m 1 -"},
      {R"({"kind":"host","multiaddr":"/m","priority":1,"":"/b"})", "host /m 1 -"},
  };
  for (const auto& c : nat_cases) {
    // Reads from JSON that is already parsed, not from text. A typo in a row would make
    // nlohmann::json::parse throw instead of giving an error result.
    auto candidate = codec::read_json_value<NatCandidate>(nlohmann::json::parse(c.json));
    ASSERT_TRUE(candidate) << c.json << ": " << candidate.error().message;
    // Joins the four fields into one line, with "-" for no base address and "?" for a kind other
    // than host, so a wrong kind can't pass as a match.
    EXPECT_EQ(fmt::format("{} {} {} {}", candidate->kind == NatCandidateKind::kHost ? "host" : "?",
                          candidate->multiaddr, candidate->priority,
                          candidate->base_multiaddr.value_or("-")),
              c.nat)
        << c.json;
  }
  // A candidate whose only kind is under another spelling has none.
  EXPECT_FALSE(codec::read_json_value<NatCandidate>(
      nlohmann::json::parse(R"({"Kind":"host","multiaddr":"/m","priority":1})")));

  // Only the first row uses the exact key. "sourceMtimems" differs by the case of a single letter
  // and is dropped like the others.
  const std::pair<const char*, std::optional<std::int64_t>> file_cases[] = {
      {R"({"path":"a","size":1,"sourceMtimeMs":5})", 5},
      {R"({"path":"a","size":1,"mtimeMs":5})", std::nullopt},
      {R"({"path":"a","size":1,"sourceMtimems":5})", std::nullopt},
      {R"({"path":"a","size":1,"source_mtime_ms":5})", std::nullopt},
  };
  // The file must read in each row: a misspelled optional key loses its value but is no error.
  for (const auto& [json, mtime] : file_cases) {
    auto file = codec::read_json_value<ManifestFile>(nlohmann::json::parse(json));
    ASSERT_TRUE(file) << json;
    EXPECT_EQ(file->path, "a") << json;
    EXPECT_EQ(file->size, 1u) << json;
    EXPECT_EQ(file->source_mtime_ms, mtime) << json;
  }

  auto summary = codec::read_json_value<FolderPackageSummary>(nlohmann::json::parse(
      R"({"indexVersion":1,"totalEntries":2,"archiveSize":3,"archiveSiz":9,"":9})"));
  ASSERT_TRUE(summary);
  // The extra parentheses keep the commas of the braces from splitting the macro's arguments.
  // Neither "archiveSiz" nor the empty key, both holding 9, may touch the 3 that was read.
  EXPECT_EQ(*summary, (FolderPackageSummary{1, 2, 3}));
  // Only "indexVersion" and "archiveSize": both are recognised; "totalEntries" is reported
  // missing by name.
  auto partial = codec::read_json_value<FolderPackageSummary>(
      nlohmann::json::parse(R"({"indexVersion":1,"archiveSize":3,"TotalEntries":2})"));
  ASSERT_FALSE(partial);
  // There is no position to report, because the content was parsed before the record was read.
  EXPECT_EQ(partial.error().message, "missing field `totalEntries`");
}

// A candidate's kind is one of its two names, exactly, whether read from text or from parsed
// content; a number, or the one-member object naming a variant, in its place is refused like
// any other value that is no name.
TEST(SignalingKeysTest, CandidateKindByNameOnly) {
  // A row expects either a kind or an error, never both: where "read" is empty, "error" is
  // compared.
  const struct {
    std::string_view kind;
    std::optional<NatCandidateKind> read;
    std::string_view error;  // the failure text, without its position
  } cases[] = {
      {R"("host")", NatCandidateKind::kHost, ""},
      {R"("server-reflexive")", NatCandidateKind::kServerReflexive, ""},
      {R"({"host":null})", std::nullopt, "invalid type: map, expected string"},
      {R"({"server-reflexive":null})", std::nullopt, "invalid type: map, expected string"},
      {"{}", std::nullopt, "invalid type: map, expected string"},
      {R"("Host")", std::nullopt, "unknown variant `Host`, expected `host` or `server-reflexive`"},
      {"0", std::nullopt, "expected value"},
      {"1", std::nullopt, "expected value"},
      {"2", std::nullopt, "expected value"},
      {"-1", std::nullopt, "expected value"},
      {"1.5", std::nullopt, "expected value"},
      {"true", std::nullopt, "expected value"},
  };
  // Numbers and true give "expected value" here, where the candidate is read directly. The same
  // fault within a connect message reads "invalid type: integer `1`, expected string or map", as
  // the relay test shows, so the two texts are not interchangeable.
  for (const auto& c : cases) {
    // The kind is inserted as raw JSON, so a row can hold a string with its quotes, a number or an
    // object.
    const std::string text = std::string(R"({"kind":)") + std::string(c.kind) +
                             R"(,"multiaddr":"/ip4/1.2.3.4/udp/1/quic-v1","priority":1})";
    // The same content by both ways in, from text and from a parsed value, which must agree on
    // what they accept and on the error's wording.
    const Result<NatCandidate> reads[] = {
        codec::read<NatCandidate>(text),
        codec::read_json_value<NatCandidate>(nlohmann::json::parse(text)),
    };
    for (const Result<NatCandidate>& candidate : reads) {
      if (c.read) {
        ASSERT_TRUE(candidate) << c.kind << ": " << candidate.error().message;
        EXPECT_EQ(candidate->kind, *c.read) << c.kind;
      } else {
        ASSERT_FALSE(candidate) << c.kind;
        // Compares only the start, because reading from text may add a position that reading from
        // a parsed value has not.
        EXPECT_EQ(candidate.error().message.substr(0, c.error.size()), c.error) << c.kind;
        // What follows the expected text may be nothing or a position, so a longer or different
        // message does not pass on its beginning alone.
        EXPECT_TRUE(candidate.error().message.size() == c.error.size() ||
                    candidate.error().message.substr(c.error.size()).starts_with(" at line"))
            << c.kind << ": " << candidate.error().message;
      }
    }
  }
  // The writing side of the same rule: the kind goes out as its name and not as a number, so the
  // text can be read back.
  NatCandidate written{NatCandidateKind::kServerReflexive, "/ip4/1.2.3.4/udp/1/quic-v1", 1, {}};
  EXPECT_NE(codec::write(written).find(R"("kind":"server-reflexive")"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::signaling
