// Request bodies: exact wire text (keys in ascending byte order, omission rules), the shortened
// error text of a failure report, the sync run report and the live sync view.
#include "core/cloud/records/request_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/base/rfc3339.h"
#include "core/cloud/records/sync_report.h"

namespace tarnbeck::cloud::testing {
namespace {

// All three texts are ready before check runs, because the table calls codec::write while it is
// being built. The name only labels a failed comparison.
struct BodyCase {
  std::string name;
  std::string got;
  std::string want;
};

// The want text must be compact and have its keys sorted at each level, because nlohmann::json
// keeps object keys in a sorted map by default and dump() adds no spaces. A row whose want has
// keys in declaration order therefore fails the second comparison even if the writer produced that
// same text. Both comparisons are EXPECT, so one wrong row does not hide the later ones, but a got
// that is not JSON makes parse throw and ends the loop.
void check(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // The JSON value of a body goes out in the same order as the direct writer's text.
    EXPECT_EQ(nlohmann::json::parse(c.got).dump(), c.want) << c.name;
  }
}

// Bodies are built by position, so reordering the members of a request struct moves values under
// other keys and shows up here. Absent optionals drop their key, while an empty string stays, as
// with the "" checksum of the p2p file row. Booleans differ by body: a false isDefault is dropped
// when a share is registered but written when it is updated, where the member is optional; a false
// includeManifest is written, a false earlyManifest or isFolder is not.
TEST(RequestBodiesTest, WireTextIsExact) {
  // Each of the seven values is different, so a value that lands under a neighbour's key changes
  // the expected text.
  DeviceCodeMetadata full{"host", "windows", "10", "m", "2 volumes", "e", "p"};
  TransferStatusUpdate plain;
  plain.status = "completed";
  // Covers omission one level down: the five unset members vanish inside "metadata", whereas a
  // DeviceCodeRequest without metadata loses the whole key and becomes {}.
  DeviceCodeMetadata some;
  some.hostname = "host";
  some.platform = "windows";
  // Sets all thirteen members, so no key can be left out. The two numbers differ (completedChunks
  // 3, attempts 2) to tell the counters apart in the output.
  TransferStatusUpdate every{"failed", 3, "boom", "send_items", "network", "sender", "p2p",
                             true,     2, "boom", "t",          "1.0.0.1", "windows"};
  // List values keep the caller's order and only object keys are sorted: indices {5, 1} go out as
  // [5,1], and the upload chunks as 2 then 1. The large numbers pin unsigned output at full width,
  // 4294967295 for a 32-bit count and 18446744073709551615 for a 64-bit size, while usedBytes is
  // signed and may be -1. An etag that contains quotes has them escaped.
  check({
      {"plain status", codec::write(plain), R"({"status":"completed"})"},
      {"every status key", codec::write(every),
       R"({"agentVersion":"1.0.0.1","attempts":2,"completedChunks":3,"errorMessage":"boom",)"
       R"("failurePhase":"send_items","lastError":"boom","lastProgressAt":"t","platform":"windows",)"
       R"("recoverable":true,"rootCauseCategory":"network","side":"sender","status":"failed",)"
       R"("transport":"p2p"})"},
      {"ready", codec::write(TransferReadyUpdate{"ready", 4, std::nullopt, "sum"}),
       R"({"checksum":"sum","completedChunks":4,"status":"ready"})"},
      {"stats", codec::write(TransferStatsUpdate{std::nullopt, 10, 1}),
       R"({"fileSize":10,"totalChunks":1})"},
      {"stats with duration", codec::write(TransferStatsUpdate{5, 10, 1}),
       R"({"fileSize":10,"totalChunks":1,"transferDurationMs":5})"},
      {"metadata", codec::write(TransferMetadataUpdate{"uploading", 10, 2, 5, std::nullopt}),
       R"({"chunkSize":5,"fileSize":10,"status":"uploading","totalChunks":2})"},
      {"share register",
       codec::write(ShareRegisterRequest{"e", "n", "/p", std::nullopt, std::nullopt, false}),
       R"({"endpointId":"e","localPath":"/p","name":"n"})"},
      {"default share", codec::write(ShareRegisterRequest{"e", "n", "/p", 100, -1, true}),
       R"({"endpointId":"e","isDefault":true,"localPath":"/p","name":"n","totalBytes":100,"usedBytes":-1})"},
      {"share update empty", codec::write(ShareUpdateRequest{}), "{}"},
      {"share update path", codec::write(ShareUpdateRequest{std::nullopt, "/q"}),
       R"({"localPath":"/q"})"},
      {"share update default", codec::write(ShareUpdateRequest{true, std::nullopt}),
       R"({"isDefault":true})"},
      {"share update both", codec::write(ShareUpdateRequest{false, "/q"}),
       R"({"isDefault":false,"localPath":"/q"})"},
      {"endpoint register",
       codec::write(EndpointRegisterRequest{"n", "desktop", "m", std::nullopt, "x"}),
       R"({"endpointName":"n","endpointType":"desktop","machineId":"m","x25519PublicKey":"x"})"},
      {"endpoint update name", codec::write(EndpointUpdateRequest{"n", std::nullopt}),
       R"({"name":"n"})"},
      {"endpoint update empty", codec::write(EndpointUpdateRequest{}), "{}"},
      {"device code empty", codec::write(DeviceCodeRequest{}), "{}"},
      {"device code some", codec::write(DeviceCodeRequest{some}),
       R"({"metadata":{"hostname":"host","platform":"windows"}})"},
      {"device code full", codec::write(DeviceCodeRequest{full}),
       R"({"metadata":{"endpointId":"e","hostname":"host","model":"m","peerId":"p",)"
       R"("platform":"windows","platformVersion":"10","storageInfo":"2 volumes"}})"},
      {"poll", codec::write(DeviceCodePollRequest{"d"}), R"({"deviceCode":"d"})"},
      {"register device code", codec::write(DeviceCodeRegisterRequest{"d", "n", "t", std::nullopt}),
       R"({"deviceCode":"d","endpointName":"n","endpointType":"t"})"},
      {"register device code with machine",
       codec::write(DeviceCodeRegisterRequest{"d", "n", "t", "m"}),
       R"({"deviceCode":"d","endpointName":"n","endpointType":"t","machineId":"m"})"},
      {"stats at the count limit", codec::write(TransferStatsUpdate{std::nullopt, 0, 4294967295u}),
       R"({"fileSize":0,"totalChunks":4294967295})"},
      {"oauth", codec::write(OauthTokenRequest{"c"}), R"({"code":"c"})"},
      {"onboarding", codec::write(OnboardingSkipRequest{"e"}), R"({"endpointId":"e"})"},
      {"p2p record file",
       codec::write(P2pTransferRecordRequest{"t", std::nullopt, "f", 1, "", "b", "s", "/d", 1, 2,
                                             std::nullopt, false, std::nullopt}),
       R"({"checksum":"","chunkSize":2,"destPath":"/d","destShareId":"s","fileName":"f",)"
       R"("fileSize":1,"targetEndpointId":"b","totalChunks":1,"transferId":"t"})"},
      {"p2p record folder",
       codec::write(
           P2pTransferRecordRequest{"t", "a", "f", 1, "c", "b", "s", "/d", 1, 2, "p2p", true, 3}),
       R"({"checksum":"c","chunkSize":2,"destPath":"/d","destShareId":"s","fileName":"f",)"
       R"("fileSize":1,"isFolder":true,"sourceEndpointId":"a","targetEndpointId":"b",)"
       R"("totalChunks":1,"totalFiles":3,"transferId":"t","transferMethod":"p2p"})"},
      {"presign download", codec::write(R2PresignDownloadRequest{"t", {5, 1}, false, false}),
       R"({"includeManifest":false,"indices":[5,1],"transferId":"t"})"},
      {"presign download early", codec::write(R2PresignDownloadRequest{"t", {}, true, true}),
       R"({"earlyManifest":true,"includeManifest":true,"indices":[],"transferId":"t"})"},
      {"presign upload",
       codec::write(R2PresignUploadRequest{"t", {{2, "c2"}, {1, "c1"}}, true, false}),
       R"({"chunks":[{"checksum":"c2","index":2},{"checksum":"c1","index":1}],"includeManifest":true,"transferId":"t"})"},
      {"presign keys", codec::write(R2PresignKeysRequest{{"a", "b"}}), R"({"keys":["a","b"]})"},
      {"storage presign", codec::write(StoragePresignRequest{"k"}), R"({"key":"k"})"},
      {"tunnel", codec::write(TunnelUnreachableReport{"c", "s"}), R"({"code":"c","stage":"s"})"},
      {"staging complete", codec::write(StagingCompleteRequest{3, std::nullopt, std::nullopt}),
       R"({"expectedPartCount":3})"},
      {"staging complete indexed", codec::write(StagingCompleteRequest{3, 1, "\"e\""}),
       R"({"archiveEtag":"\"e\"","expectedPartCount":3,"packageIndexVersion":1})"},
      {"complete archive", codec::write(CompleteArchiveRequest{4294967295u}),
       R"({"expectedPartCount":4294967295})"},
      {"presign parts", codec::write(PresignPartsRequest{"k", "u", {2, 4}}),
       R"({"key":"k","partNumbers":[2,4],"uploadId":"u"})"},
      {"index presign", codec::write(PackageIndexPresignRequest{18446744073709551615ull}),
       R"({"storedSize":18446744073709551615})"},
      {"staging progress", codec::write(StagingProgressRequest{7}), R"({"uploadedBytes":7})"},
  });
  // The JSON value the client sends is the same object.
  EXPECT_EQ(codec::to_json_value(every).dump(), codec::write(every));
}

// The limit applies to the text that is kept, not to the dots added after it, so a shortened
// result can be longer than the limit: 512 kept bytes give 515 in all.
TEST(RequestBodiesTest, LastErrorCutsOnACharacterBoundary) {
  // A text of exactly the limit is returned as it is, without dots; only a longer one is cut.
  EXPECT_EQ(truncate_report_text(std::string(512, 'a'), kLastErrorMaxBytes), std::string(512, 'a'));
  // "é" is two bytes; placed at bytes 511-512 it does not fit in 512.
  std::string text = std::string(511, 'a') + "\xC3\xA9" + "tail";
  // The 511 letters and the two-byte character make 513 bytes, one too many, so the cut moves back
  // to 511 and the result is 514 bytes long. Cutting at 512 would leave half a character, which is
  // not valid UTF-8.
  EXPECT_EQ(truncate_report_text(text, kLastErrorMaxBytes), std::string(511, 'a') + "...");
  // A three-byte character at bytes 510-512.
  text = std::string(510, 'a') + "\xE2\x82\xAC" + "tail";
  // Here 510 + 3 = 513, so the cut has to move back two bytes instead of one.
  EXPECT_EQ(truncate_report_text(text, kLastErrorMaxBytes), std::string(510, 'a') + "...");
  // Now 509 + 3 = 512: the character ends exactly on the limit and is kept whole, and only "tail"
  // is lost.
  text = std::string(509, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(truncate_report_text(text, kLastErrorMaxBytes),
            std::string(509, 'a') + "\xE2\x82\xAC...");
}

// The sum is in nanoseconds and is cast to whatever tick WallTime uses. A coarser tick would
// silently drop the rest, and the one-nanosecond case in TimeTexts would then fail.
WallTime at(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 250 ms gives
// .250 and not .25, one more microsecond gives .250001, and a single nanosecond needs all nine.
TEST(SyncReportTest, TimeTexts) {
  const int64_t noon = 1740830400;  // 2025-03-01T12:00:00Z
  EXPECT_EQ(sync_report_time_text(at(noon)), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(sync_report_time_text(at(noon, 250'000'000)), "2025-03-01T12:00:00.250+00:00");
  EXPECT_EQ(sync_report_time_text(at(noon, 250'001'000)), "2025-03-01T12:00:00.250001+00:00");
  EXPECT_EQ(sync_report_time_text(at(noon, 1)), "2025-03-01T12:00:00.000000001+00:00");
  // The live view follows the same digit rule but ends in Z where the run report writes +00:00, so
  // the two texts for one instant are not interchangeable.
  EXPECT_EQ(live_view_time_text(at(noon)), "2025-03-01T12:00:00Z");
  EXPECT_EQ(live_view_time_text(at(noon, 250'000'000)), "2025-03-01T12:00:00.250Z");
}

// Separates a zero from an absent value: bytesTransferred and filesDeleted are never set here and
// still go out as 0, while the unset error message, run id, request generation and manifest
// version leave no key.
TEST(SyncReportTest, BodiesLeaveOutAbsentKeys) {
  SyncRunReport r;
  r.sync_pair_id = "p";
  r.trigger = "manual";
  r.status = "completed";
  // The largest 32-bit count must come out as 4294967295; passing through a signed 32-bit type
  // would turn it into -1.
  r.files_transferred = 4294967295u;
  r.started_at = "2025-03-01T12:00:00+00:00";
  r.completed_at = "2025-03-01T12:00:01+00:00";
  EXPECT_EQ(codec::write(r),
            R"({"bytesTransferred":0,"completedAt":"2025-03-01T12:00:01+00:00","filesDeleted":0,)"
            R"("filesTransferred":4294967295,"startedAt":"2025-03-01T12:00:00+00:00",)"
            R"("status":"completed","syncPairId":"p","trigger":"manual"})");
  // The same record is reused, so the counters and times stay and the four added keys must appear
  // at their sorted places, appliedManifestVersion even ahead of bytesTransferred.
  r.status = "failed";
  r.error_message = "e";
  r.run_id = "r";
  r.request_generation = 3;
  r.applied_manifest_version = 9;
  EXPECT_EQ(codec::write(r),
            R"({"appliedManifestVersion":9,"bytesTransferred":0,)"
            R"("completedAt":"2025-03-01T12:00:01+00:00","errorMessage":"e","filesDeleted":0,)"
            R"("filesTransferred":4294967295,"requestGeneration":3,"runId":"r",)"
            R"("startedAt":"2025-03-01T12:00:00+00:00","status":"failed","syncPairId":"p",)"
            R"("trigger":"manual"})");
  // The two lists follow different rules when empty: packIds disappears, but hashes is still
  // written as [], as the second request shows.
  EXPECT_EQ(codec::write(ManifestGcRequest{"p", "e", {"h1", "h2"}, {}}),
            R"({"endpointId":"e","hashes":["h1","h2"],"syncPairId":"p"})");
  EXPECT_EQ(codec::write(ManifestGcRequest{"p", "e", {}, {"m1"}}),
            R"({"endpointId":"e","hashes":[],"packIds":["m1"],"syncPairId":"p"})");
}

// A word type is written as a bare JSON string, including its quotes. The loops cast the index to
// the enum, so they pin the numeric order of the enumerators as well as the words.
TEST(SyncReportTest, WordTypesWriteTheirWords) {
  // The position in the array is the enumerator's value, for example 4 for "transferring". An
  // enumerator inserted in the middle shifts the later ones; extend the array and the loop bound
  // together.
  const char* phases[] = {"queued",       "scanning", "connecting", "planning",
                          "transferring", "applying", "deleting",   "verifying",
                          "completed",    "failed",   "cancelled"};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(codec::write(static_cast<SyncRunPhase>(i)), std::string("\"") + phases[i] + "\"");
  }
  // These words overlap with the phases but have their own numbering: "transferring" is 2 here and
  // 4 above.
  const char* states[] = {"queued",    "preparing", "transferring", "verifying",
                          "completed", "failed",    "skipped"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(codec::write(static_cast<SyncFileState>(i)), std::string("\"") + states[i] + "\"");
  }
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
