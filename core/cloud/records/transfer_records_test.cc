// Transfer, progress, presign, peer and transfer task records: reading rules and written forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cloud/records/peer.h"
#include "core/cloud/records/presign.h"
#include "core/cloud/records/records_test_support.h"
#include "core/cloud/records/transfer.h"
#include "core/cloud/records/transfer_progress.h"
#include "core/cloud/records/transfer_task.h"

namespace tarnbeck::cloud::testing {
namespace {

const Reader kTransfer = &outcome<Transfer>;
const Reader kSnapshot = &outcome<TransferProgressSnapshot>;
const Reader kResume = &outcome<R2TransferResume>;
const Reader kRange = &outcome<R2UploadedChunkRange>;
const Reader kKv = &outcome<KvBody>;
const Reader kSlim = &outcome<TransferSlim>;

const std::string kTransferHead =
    R"("id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"ready",)"
    R"("fileName":"f","fileSize":5,"totalChunks":1,"completedChunks":0,"createdAt":"c")";

std::string transfer_with(const std::string& extra) {
  return "{" + kTransferHead + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(TransferRecordsTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kTransfer, transfer_with(""), "ok"},
      {kTransfer, transfer_with(R"("transferMethod":"P2P")"),
       R"(error: unknown variant `P2P`, expected `p2p` or `r2`)"},
      {kTransfer, transfer_with(R"("transferMethod":null)"), "error: expected value"},
      {kTransfer, transfer_with(R"("transferMethod":5)"), "error: expected value"},
      {kTransfer, transfer_with(R"("chunkSize":null,"requestedVia":{"x":1})"), "ok"},
      {kTransfer,
       R"({"id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"s",)"
       R"("fileName":"f","fileSize":-1,"totalChunks":1,"completedChunks":0,"createdAt":"c"})",
       "ok"},
      {kTransfer,
       R"({"id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"s",)"
       R"("fileName":"f","fileSize":5,"totalChunks":2147483648,"completedChunks":0,"createdAt":"c"})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kTransfer,
       R"({"id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"s",)"
       R"("fileName":"f","fileSize":9223372036854775808,"totalChunks":1,"completedChunks":0,"createdAt":"c"})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {kTransfer,
       R"({"id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"s",)"
       R"("fileName":"f","fileSize":5,"totalChunks":1,"completedChunks":1.0,"createdAt":"c"})",
       "error: invalid type: floating point `1.0`, expected i32"},
      {kTransfer,
       R"({"id":"t","userId":"u","sourceEndpointId":"a","targetEndpointId":"b","status":"s",)"
       R"("fileName":"f","fileSize":5,"totalChunks":1,"completedChunks":0})",
       "error: missing field `createdAt`"},
      {kTransfer, "{}", "error: missing field `id`"},
      {kTransfer, R"(["t","u","a","b","s","f",5,1,0,null,"c",null])",
       "error: invalid length 13, expected struct Transfer with 20 elements"},
      {kTransfer,
       R"(["t","u","a","b","s","f",5,1,0,null,"c",null,"p2p",null,null,null,null,null,null,null])",
       "ok"},
      // Progress snapshot.
      {kSnapshot, "{}",
       "TransferProgressSnapshot { transfer_id: None, completed_chunks: None, total_chunks: None, "
       "status: None, bytes_transferred: None }"},
      {kSnapshot, R"({"completedChunks":-1})", "error: invalid value: integer `-1`, expected u32"},
      {kSnapshot, "[null]", "ok"},
      {kSnapshot, "[]",
       "error: invalid length 0, expected struct TransferProgressSnapshot with 5 elements"},
      // Resume.
      {kResume, R"({"resumeFromChunk":0})",
       "R2TransferResume { resume_from_chunk: 0, uploaded_ranges: [] }"},
      {kResume, R"({"resumeFromChunk":0,"uploadedRanges":null})",
       "error: invalid type: null, expected a sequence"},
      {kResume, R"({"uploadedRanges":[]})", "error: missing field `resumeFromChunk`"},
      {kResume, "[5,[[0,5]]]",
       "R2TransferResume { resume_from_chunk: 5, uploaded_ranges: [R2UploadedChunkRange { start: "
       "0, end_exclusive: 5 }] }"},
      {kResume, "[5]", "R2TransferResume { resume_from_chunk: 5, uploaded_ranges: [] }"},
      {kResume, "[]", "error: invalid length 0, expected struct R2TransferResume with 2 elements"},
      {kRange, "[1]",
       "error: invalid length 1, expected struct R2UploadedChunkRange with 2 elements"},
      {kRange, R"({"start":1})", "error: missing field `endExclusive`"},
      // Monitor records.
      {kKv, R"({"transferId":"t"})",
       R"(KvBody { transfer_id: "t", completed_chunks: 0, total_chunks: 0, status: "", bytes_transferred: 0, speed: 0.0, eta: 0, error_message: None })"},
      {kKv, R"(["t"])",
       R"(KvBody { transfer_id: "t", completed_chunks: 0, total_chunks: 0, status: "", bytes_transferred: 0, speed: 0.0, eta: 0, error_message: None })"},
      {kKv, R"({"transferId":"t","speed":3,"totalBytes":9})",
       R"(KvBody { transfer_id: "t", completed_chunks: 0, total_chunks: 0, status: "", bytes_transferred: 0, speed: 3.0, eta: 0, error_message: None })"},
      {kKv, R"({"transferId":"t","eta":null})", "error: invalid type: null, expected u64"},
      {kKv, R"({"transferId":"t","eta":-1})", "error: invalid value: integer `-1`, expected u64"},
      {kKv, R"({"transferId":"t","eta":12.5})",
       "error: invalid type: floating point `12.5`, expected u64"},
      {kKv, R"({"transferId":"t","completedChunks":4294967295})", "ok"},
      {kKv, R"({"transferId":"t","completedChunks":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kKv, R"({"transferId":"t","status":"a","status":"a"})", "error: duplicate field `status`"},
      {kKv, "[]", "error: invalid length 0, expected struct KvBody with 8 elements"},
      {kKv, "{}", "error: missing field `transferId`"},
      // The monitor's records name their field count where a value is no record at all; other
      // records name only themselves.
      {kKv, "5", "error: invalid type: integer `5`, expected struct KvBody with 8 elements"},
      {kSlim, R"("t")",
       R"(error: invalid type: string "t", expected struct TransferSlim with 4 elements)"},
      {kRange, "true", "error: invalid type: boolean `true`, expected struct R2UploadedChunkRange"},
      {kSlim, R"({"id":"t","status":"s","sourceEndpointId":"a","targetEndpointId":null})",
       R"(TransferSlim { id: "t", status: "s", source_endpoint_id: "a", target_endpoint_id: None })"},
      {kSlim, R"({"id":"t","sourceEndpointId":"a"})", "error: missing field `status`"},
      {kSlim, R"(["t","s","a"])", "ok"},
      {kSlim, R"(["t","s"])",
       "error: invalid length 2, expected struct TransferSlim with 4 elements"},
  });
}

TEST(TransferRecordsTest, WritesAllTwentyKeysInAscendingOrder) {
  auto t = codec::read<Transfer>(transfer_with(""));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->transfer_method, TransferMethod::kR2);
  EXPECT_EQ(transfer_value(*t).dump(),
            R"({"checksum":null,"chunkSize":null,"completedAt":null,"completedChunks":0,)"
            R"("createdAt":"c","destPath":null,"destShareId":null,"encryptedKey":null,)"
            R"("errorMessage":null,"fileName":"f","fileSize":5,"id":"t","sourceEndpointId":"a",)"
            R"("sourcePath":null,"sourceShareId":null,"status":"ready","targetEndpointId":"b",)"
            R"("totalChunks":1,"transferMethod":"r2","userId":"u"})");
  // The direct writer keeps the declared order and reads back to the same record.
  auto again = codec::read<Transfer>(codec::write(*t));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
}

TEST(R2ResumePlanTest, DropsBadRangesAndMerges) {
  R2TransferResume resume{11, {{0, 4}, {4, 6}, {8, 12}, {7, 7}}};
  R2ResumePlan plan = plan_r2_resume(resume, 10);
  EXPECT_TRUE(plan.resume_prefix_ignored);
  EXPECT_EQ(plan.resume_from_chunk, 0u);
  EXPECT_EQ(plan.uploaded, (std::vector<R2UploadedChunkRange>{{0, 6}}));
  EXPECT_EQ(plan.uploaded_chunks, 6u);

  R2ResumePlan exact = plan_r2_resume(R2TransferResume{10, {{5, 9}, {0, 2}, {1, 3}}}, 10);
  EXPECT_FALSE(exact.resume_prefix_ignored);
  EXPECT_EQ(exact.resume_from_chunk, 10u);
  EXPECT_EQ(exact.uploaded, (std::vector<R2UploadedChunkRange>{{0, 3}, {5, 9}}));
  EXPECT_EQ(exact.uploaded_chunks, 7u);
  // Huge values never wrap into a valid range.
  R2ResumePlan huge =
      plan_r2_resume(R2TransferResume{0, {{UINT64_MAX - 1, UINT64_MAX}, {0, UINT64_MAX}}}, 10);
  EXPECT_TRUE(huge.uploaded.empty());
}

const Reader kUp = &outcome<PresignUploadKeyData>;
const Reader kDown = &outcome<PresignDownloadKeyData>;
const Reader kBatchUp = &outcome<BatchPresignUploadData>;
const Reader kBatchDown = &outcome<BatchPresignDownloadData>;
const Reader kUrl = &outcome<BatchPresignUrl>;

TEST(PresignRecordsTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kUp, R"({"url":"u","key":"k"})", "error: missing field `expiresAt`"},
      {kDown, R"({"url":"u","expiresAt":5,"key":"k"})",
       "error: invalid type: integer `5`, expected a string"},
      {kUp, "{}", "error: missing field `url`"},
      {kUp, R"(["u","e"])",
       "error: invalid length 2, expected struct PresignUploadKeyData with 3 elements"},
      {kDown, R"(["u"])",
       "error: invalid length 1, expected struct PresignDownloadKeyData with 3 elements"},
      {kBatchUp, R"({"urls":[],"manifestUrl":null})",
       "BatchPresignUploadData { urls: [], manifest_url: None }"},
      {kBatchUp, R"({"manifestUrl":"m"})", "error: missing field `urls`"},
      {kBatchUp, R"({"urls":null})", "error: invalid type: null, expected a sequence"},
      {kBatchUp, R"([[[1,"a"],[2,"b"]],null])",
       R"(BatchPresignUploadData { urls: [BatchPresignUrl { index: 1, url: "a" }, BatchPresignUrl { index: 2, url: "b" }], manifest_url: None })"},
      {kBatchUp, "[[]]",
       "error: invalid length 1, expected struct BatchPresignUploadData with 2 elements"},
      {kBatchDown, "[[]]",
       "error: invalid length 1, expected struct BatchPresignDownloadData with 2 elements"},
      {kBatchDown, R"({"urls":[{"index":1,"url":"a","x":{}}],"y":[]})", "ok"},
      {kBatchDown, R"({"urls":[{"index":1,"url":"a"},{"url":"b"}]})",
       "error: missing field `index`"},
      {kUrl, R"({"index":4294967295,"url":"a"})", "ok"},
      {kUrl, R"({"index":4294967296,"url":"a"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kUrl, R"({"index":-1,"url":"a"})", "error: invalid value: integer `-1`, expected u32"},
      {kUrl, R"({"index":1.0,"url":"a"})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {kUrl, R"([1])", "error: invalid length 1, expected struct BatchPresignUrl with 2 elements"},
  });
}

TEST(PresignRecordsTest, MatchesUploadUrlsToRequestedChunks) {
  using Urls = std::vector<BatchPresignUrl>;
  struct MatchCase {
    std::vector<std::uint32_t> requested;
    Urls urls;
    std::string error;  // empty: success
  };
  const MatchCase cases[] = {
      {{3, 5}, {{5, "u5"}, {3, "u3"}}, ""},
      {{3, 5}, {{3, "u3"}, {4, "u4"}}, "Upload presign response returned unrequested chunk 4"},
      {{3, 5}, {{3, "u3"}, {3, "u3"}}, "Upload presign response returned duplicate chunk 3"},
      {{3, 5}, {{3, "u3"}}, "Upload presign response returned 1/2 requested URLs"},
      {{3, 5}, {{3, ""}, {5, "u5"}}, "Upload presign response returned an empty URL for chunk 3"},
      {{3, 3}, {{3, "u3"}}, "Duplicate chunk index in upload presign request"},
      {{7}, {}, "No presigned URL returned"},
      // A one-chunk request is checked like any other: the entry must be for that chunk.
      {{7}, {{0, "u0"}}, "Upload presign response returned unrequested chunk 0"},
      {{7}, {{7, "u7"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = match_upload_presign_urls(c.requested, c.urls);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.requested.size());
      for (const auto& e : c.urls) EXPECT_EQ(r->at(e.index), e.url);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  Urls urls{{2, "a"}, {9, "b"}};
  ASSERT_NE(find_presigned_url(urls, 9), nullptr);
  EXPECT_EQ(*find_presigned_url(urls, 9), "b");
  EXPECT_EQ(find_presigned_url(urls, 3), nullptr);
}

const Reader kPeer = &outcome<PeerInfo>;
const Reader kEndpoint = &outcome<Endpoint>;

TEST(PeerRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string ep =
      R"("id":"e","userId":"u","name":"n","type":"t","status":"online","createdAt":"c")";
  run_cases({
      {kPeer, R"({"endpointId":"e"})",
       R"(PeerInfo { endpoint_id: "e", endpoint_name: "", peer_id: None, multiaddrs: [], x25519_public_key: None })"},
      {kPeer, R"({"endpointId":"e","endpointName":null})",
       "error: invalid type: null, expected a string"},
      {kPeer, R"({"endpointId":"e","multiaddrs":null})",
       "error: invalid type: null, expected a sequence"},
      {kPeer, R"({"endpointId":"e","multiaddrs":["/ip4/1.2.3.4/tcp/1",5]})",
       "error: invalid type: integer `5`, expected a string"},
      {kPeer, R"({"endpointId":"e","x":{"y":{}}})", "ok"},
      {kPeer, R"({"endpointId":"e","peerId":null,"peerId":"p"})",
       "error: duplicate field `peerId`"},
      {kPeer, R"({"endpointName":"n"})", "error: missing field `endpointId`"},
      {kPeer, R"(["e"])", "ok"},
      {kPeer, "[]", "error: invalid length 0, expected struct PeerInfo with 5 elements"},
      {kPeer, R"("e")", R"(error: invalid type: string "e", expected struct PeerInfo)"},
      {kEndpoint, "{" + ep + "}", "ok"},
      {kEndpoint, R"({"id":"e","userId":"u","name":"n","type":"t","status":"s"})",
       "error: missing field `createdAt`"},
      {kEndpoint, R"({"id":"e","name":"n","type":"t","status":"s"})",
       "error: missing field `userId`"},
      {kEndpoint, "{" + ep + R"(,"multiaddrs":["/ip4/1.2.3.4/tcp/1"]})",
       "error: invalid type: sequence, expected a string"},
      {kEndpoint, "{" + ep + R"(,"multiaddrs":"[\"/ip4/1.2.3.4/tcp/1\"]"})", "ok"},
      {kEndpoint, "{" + ep + R"(,"onboardingSkipped":null})",
       "error: invalid type: null, expected a boolean"},
      {kEndpoint,
       R"({"id":"e","userId":"u","name":"n","endpoint_type":"t","status":"s","createdAt":"c"})",
       "error: missing field `type`"},
      {kEndpoint, R"(["e","u","n","t","s",null,null,null,null,"c"])", "ok"},
      {kEndpoint, R"(["e","u","n","t","s",null,null,null,null])",
       "error: invalid length 9, expected struct Endpoint with 15 elements"},
  });
}

TEST(PeerRecordsTest, WrittenForms) {
  EXPECT_EQ(
      codec::write(PeerInfo{"e", "", std::nullopt, {}, std::nullopt}),
      R"({"endpointId":"e","endpointName":"","peerId":null,"multiaddrs":[],"x25519PublicKey":null})");
  auto e = codec::read<Endpoint>(
      R"({"id":"e","userId":"u","name":"n","type":"t","status":"online","createdAt":"c"})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->onboarding_skipped);
  EXPECT_EQ(endpoint_value(*e).dump(),
            R"({"createdAt":"c","epkPeerChallenge":null,"epkPeerSignature":null,"id":"e",)"
            R"("lastSeen":null,"machineId":null,"multiaddrs":null,"name":"n",)"
            R"("onboardingSkipped":false,"peerId":null,"publicKey":null,"status":"online",)"
            R"("type":"t","userId":"u","x25519PublicKey":null})");
}

const Reader kTask = &outcome<TransferTask>;

const std::string kPeerA = R"({"endpointId":"a"})";
const std::string kTaskRequired =
    R"("transferId":"t1","role":"sender","fileName":"a.txt","fileSize":10,"totalChunks":1,)"
    R"("sourceShareId":"s1","sourcePath":"/a.txt","destShareId":"s2","destPath":"/in",)"
    R"("sourcePeer":{"endpointId":"a"},"targetPeer":{"endpointId":"b"})";

std::string task_with(const std::string& extra) {
  return "{" + kTaskRequired + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(TransferTaskTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kTask, "{}", "error: missing field `transferId`"},
      {kTask, task_with(""), "ok"},
      {kTask, task_with(R"("chunkSize":null)"), "error: invalid type: null, expected u32"},
      {kTask, task_with(R"("checksum":null)"), "error: invalid type: null, expected a string"},
      {kTask, task_with(R"("resumeFromChunk":null)"), "error: invalid type: null, expected u32"},
      {kTask, task_with(R"("isResume":null)"), "error: invalid type: null, expected a boolean"},
      {kTask, task_with(R"("isFolder":null)"), "error: invalid type: null, expected a boolean"},
      {kTask, task_with(R"("deleteSourceAfterTransfer":null)"),
       "error: invalid type: null, expected a boolean"},
      {kTask, task_with(R"("totalChunks":4294967296)"), "error: duplicate field `totalChunks`"},
      {kTask, R"({"transferId":"t1","role":"r","fileName":"f","fileSize":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {kTask,
       R"({"transferId":"t1","role":"r","fileName":"f","fileSize":1,"totalChunks":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kTask, R"({"transferId":"t1","role":"r","chunkSize":1.5})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {kTask, R"({"role":"a","role":"a"})", "error: duplicate field `role`"},
      {kTask, task_with(R"("status":{"any":[1,2]},"receiveClaimRequired":null)"), "ok"},
      {kTask, task_with(R"("syncContext":{"syncPairId":"p","syncRunId":"r"})"),
       "error: missing field `relativePath`"},
      {kTask, task_with(R"("sourcePeer":{"endpointId":"c"})"),
       "error: duplicate field `sourcePeer`"},
      {kTask, task_with(R"("epkTaskAuth":{"version":1})"), "error: missing field `orgId`"},
      {kTask, task_with("") + " x", "error: trailing characters"},
      {kTask, R"(["t1","sender","f",1,1])",
       "error: invalid length 8, expected struct TransferTask with 26 elements"},
      {kTask,
       R"(["t1","sender","f",1,1,5,"",null,"s1","/a","s2","/b",{"endpointId":"a"},{"endpointId":"b"}])",
       "ok"},
      {kTask, "5", "error: invalid type: integer `5`, expected struct TransferTask"},
  });
}

TEST(TransferTaskTest, DefaultsAndDispatchWords) {
  auto t = codec::read<TransferTask>(task_with(""));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->chunk_size, 33554432u);
  EXPECT_EQ(t->checksum, "");
  EXPECT_EQ(t->resume_from_chunk, 0u);
  EXPECT_FALSE(t->is_resume || t->is_folder || t->delete_source_after_transfer);
  EXPECT_FALSE(t->mtime || t->transfer_method || t->requested_via || t->receive_claim_required ||
               t->max_bytes_per_sec || t->bundle_manifest || t->source_paths || t->sync_context ||
               t->epk_task_auth);
  EXPECT_TRUE(t->is_sender());
  EXPECT_FALSE(t->uses_object_store());
  t->role = "Sender";
  t->transfer_method = "R2";
  EXPECT_FALSE(t->is_sender());
  EXPECT_FALSE(t->uses_object_store());
  t->transfer_method = "r2";
  EXPECT_TRUE(t->uses_object_store());
}

TEST(TransferTaskTest, JournalFormIsByteExact) {
  auto t = codec::read<TransferTask>(task_with(R"("status":"x")"));
  ASSERT_TRUE(t);
  const std::string want = R"({
  "transferId": "t1",
  "role": "sender",
  "fileName": "a.txt",
  "fileSize": 10,
  "totalChunks": 1,
  "chunkSize": 33554432,
  "checksum": "",
  "sourceShareId": "s1",
  "sourcePath": "/a.txt",
  "destShareId": "s2",
  "destPath": "/in",
  "sourcePeer": {
    "endpointId": "a",
    "endpointName": "",
    "peerId": null,
    "multiaddrs": [],
    "x25519PublicKey": null
  },
  "targetPeer": {
    "endpointId": "b",
    "endpointName": "",
    "peerId": null,
    "multiaddrs": [],
    "x25519PublicKey": null
  },
  "resumeFromChunk": 0,
  "isResume": false,
  "isFolder": false,
  "transferMethod": null,
  "requestedVia": null,
  "maxBytesPerSec": null,
  "deleteSourceAfterTransfer": false
})";
  EXPECT_EQ(write_transfer_task_journal(*t), want);
  auto back = codec::read<TransferTask>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
}

TEST(TransferTaskTest, FullTaskRoundTripsInBothForms) {
  TransferTask t;
  t.transfer_id = "t2";
  t.role = "receiver";
  t.file_name = "dir";
  t.file_size = UINT64_MAX;
  t.total_chunks = UINT32_MAX;
  t.chunk_size = 1;
  t.checksum = "abc";
  t.mtime = -5;
  t.source_share_id = "s";
  t.source_path = "p";
  t.dest_share_id = "d";
  t.dest_path = "q";
  t.source_peer = PeerInfo{"a", "A", "12D3", {"/ip4/1.2.3.4/tcp/5"}, "key="};
  t.target_peer = PeerInfo{"b", "B", std::nullopt, {}, std::nullopt};
  t.resume_from_chunk = 3;
  t.is_resume = true;
  t.is_folder = true;
  t.transfer_method = "r2";
  t.requested_via = "web";
  t.receive_claim_required = false;
  t.max_bytes_per_sec = 0;
  t.delete_source_after_transfer = true;
  t.bundle_manifest = "{\"format\":\"bundle\"}";
  t.source_paths = std::vector<std::string>{"x", "y"};
  t.sync_context = SyncTransferContext{"p", "r", "a/b", std::nullopt};
  crypto::EpkTaskAuthV1 auth;
  auth.version = 1;
  auth.org_id = "o";
  auth.kind = "transfer";
  auth.task_id = "t2";
  auth.revision = 2;
  auth.scope = nlohmann::json::object();
  auth.signature = "sig";
  t.epk_task_auth = auth;
  const std::string compact = codec::write(t);
  EXPECT_EQ(
      compact,
      R"({"transferId":"t2","role":"receiver","fileName":"dir","fileSize":18446744073709551615,)"
      R"("totalChunks":4294967295,"chunkSize":1,"checksum":"abc","mtime":-5,"sourceShareId":"s",)"
      R"("sourcePath":"p","destShareId":"d","destPath":"q","sourcePeer":{"endpointId":"a",)"
      R"("endpointName":"A","peerId":"12D3","multiaddrs":["/ip4/1.2.3.4/tcp/5"],)"
      R"("x25519PublicKey":"key="},"targetPeer":{"endpointId":"b","endpointName":"B",)"
      R"("peerId":null,"multiaddrs":[],"x25519PublicKey":null},"resumeFromChunk":3,)"
      R"("isResume":true,"isFolder":true,"transferMethod":"r2","requestedVia":"web",)"
      R"("receiveClaimRequired":false,"maxBytesPerSec":0,"deleteSourceAfterTransfer":true,)"
      R"("bundleManifest":"{\"format\":\"bundle\"}","sourcePaths":["x","y"],)"
      R"("syncContext":{"syncPairId":"p","syncRunId":"r","relativePath":"a/b"},)"
      R"("epkTaskAuth":{"version":1,"orgId":"o","kind":"transfer","taskId":"t2",)"
      R"("revision":2,"scope":{},"signature":"sig"}})");
  for (const std::string& text : {compact, write_transfer_task_journal(t)}) {
    auto back = codec::read<TransferTask>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, t);
  }
  // Every strict prefix of the compact form is refused.
  for (size_t n = 0; n < compact.size(); ++n) {
    EXPECT_FALSE(codec::read<TransferTask>(std::string_view(compact).substr(0, n))) << n;
  }
  const std::string dbg = codec::debug(t);
  EXPECT_EQ(dbg.rfind("TransferTask { transfer_id: \"t2\", role: \"receiver\"", 0), 0u) << dbg;
  EXPECT_NE(dbg.find("epk_task_auth: Some(EpkTaskAuthV1 {"), std::string::npos) << dbg;
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
