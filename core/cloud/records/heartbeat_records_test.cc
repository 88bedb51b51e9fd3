// Heartbeat answer and its list elements, sync pair records, the sync transfer context and the
// legacy folder manifest.
#include <gtest/gtest.h>

#include <string>

#include "core/cloud/records/folder_manifest.h"
#include "core/cloud/records/heartbeat.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/presign.h"
#include "core/cloud/records/records_test_support.h"
#include "core/cloud/records/share.h"
#include "core/cloud/records/share_link_package.h"
#include "core/cloud/records/share_link_staging.h"
#include "core/cloud/records/sync_pair.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/cloud/records/transfer.h"
#include "core/cloud/records/transfer_task.h"
#include "core/crypto/epk_records.h"

namespace tarnbeck::cloud::testing {
namespace {

const Reader kHb = &outcome<HeartbeatResponse>;
const Reader kPending = &outcome<PendingTransfer>;
const Reader kHeartbeatRecordsShare = &outcome<HeartbeatShare>;
const Reader kPair = &outcome<HeartbeatSyncPair>;
const Reader kInbound = &outcome<HeartbeatInboundSyncPair>;

const std::string kHbHead = R"("status":"ok","timestamp":"t")";
std::string hb_with(const std::string& extra) { return "{" + kHbHead + "," + extra + "}"; }

const std::string kPendingRequired =
    R"("id":"p","fileName":"f","fileSize":1,"totalChunks":1,"sourceEndpointId":"a",)"
    R"("targetEndpointId":"b","transferMethod":"r2","isFolder":false)";
std::string pending_with(const std::string& extra) {
  return "{" + kPendingRequired + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(HeartbeatRecordsTest, ReadsOrRefusesEachDocument) {
  run_cases({
      {kHb, "{" + kHbHead + "}",
       R"(HeartbeatResponse { status: "ok", timestamp: "t", endpoint: None, shares: None, pending_transfers: None, epk_public_key: None, epk_required: false, sync_pairs: None, inbound_sync_pairs: None, update_available: None, org_id: None, org_name: None, file_request_revocations: [], speed: None })"},
      {kHb, R"({"status":"ok"})", "error: missing field `timestamp`"},
      {kHb, "{}", "error: missing field `status`"},
      {kHb, hb_with(R"("endpoint":{"id":"i","type":"t","status":"s"})"),
       "error: missing field `name`"},
      {kHb, hb_with(R"("epkRequired":null)"), "error: invalid type: null, expected a boolean"},
      {kHb, hb_with(R"("fileRequestRevocations":null)"),
       "error: invalid type: null, expected a sequence"},
      {kHb, hb_with(R"("extra":{"a":[1,{"b":null}]},"more":[[]])"), "ok"},
      {kHb, hb_with(R"("pendingTransfers":[)" + pending_with("") + R"(,{"id":"q"}])"),
       "error: missing field `fileName`"},
      {kHb, hb_with(R"("updateAvailable":{"build":"b"})"), "error: missing field `manifestUrl`"},
      {kHb, hb_with(R"("shares":[{"id":"s","name":"n"}])"), "error: missing field `localPath`"},
      {kHb,
       hb_with(
           R"("syncPairs":[{"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b","targetEndpointId":"e"}])"),
       "error: missing field `syncDelete`"},
      {kHb, hb_with(R"("speed":{"maxBytesPerSec":-1})"),
       "error: invalid value: integer `-1`, expected u64"},
      // Pending transfers.
      {kPending, pending_with(""), "ok"},
      {kPending,
       R"({"id":"p","fileName":"f","fileSize":1,"totalChunks":1,"sourceEndpointId":"a","targetEndpointId":"b","isFolder":true})",
       "error: missing field `transferMethod`"},
      {kPending,
       R"({"id":"p","fileName":"f","totalChunks":1,"sourceEndpointId":"a","targetEndpointId":"b"})",
       "error: missing field `fileSize`"},
      {kPending,
       R"({"id":"p","fileName":"f","fileSize":1,"totalChunks":1,"sourceEndpointId":"a","targetEndpointId":"b","transferMethod":"p2p"})",
       "error: missing field `isFolder`"},
      {kPending, R"({"id":"p","fileSize":-1})", "error: invalid value: integer `-1`, expected u64"},
      {kPending, R"({"id":"p","fileSize":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {kPending, R"({"id":"p","fileSize":1e3})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {kPending, R"({"id":"p","fileSize":"1"})",
       R"(error: invalid type: string "1", expected u64)"},
      {kPending, pending_with(R"("fileSize":18446744073709551615)"),
       "error: duplicate field `fileSize`"},
      {kPending, R"({"id":"p","totalChunks":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kPending, pending_with(R"("chunkSize":null,"receiveClaimRequired":null,"x":{"y":1})"), "ok"},
      {kPending, pending_with(R"("deleteSourceAfterTransfer":null)"),
       "error: invalid type: null, expected a boolean"},
      {kPending, R"({"id":"p","id":"p"})", "error: duplicate field `id`"},
      {kPending, pending_with(R"("epkTaskAuth":{"version":1})"), "error: missing field `orgId`"},
      {kPending,
       R"(["p","f",1,1,null,null,"a","b",null,null,null,null,null,"r2",null,null,null,false])",
       "ok"},
      {kPending, R"(["p","f",1,1,null,null,"a","b",null,null,null,null,null,"r2",null,null,null])",
       "error: invalid length 17, expected struct PendingTransfer with 25 elements"},
      {kHeartbeatRecordsShare, R"(["s","n"])",
       "error: invalid length 2, expected struct HeartbeatShare with 3 elements"},
      // Sync pair entries.
      {kPair, R"({"id":"p","sourceShareId":"a","targetShareId":"b","syncDelete":true})",
       "error: missing field `direction`"},
      {kPair,
       R"({"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b","targetEndpointId":"e","syncDelete":false,"targetSyncCapabilities":null})",
       "error: invalid type: null, expected a sequence"},
      {kPair,
       R"({"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b","targetEndpointId":"e","syncDelete":false,"epkTaskRevision":null})",
       "error: invalid type: null, expected u64"},
      {kPair, R"({"id":"p","scheduleSecs":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kPair, R"({"id":"p","maxBandwidthMbps":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {kPair, R"({"id":"p","syncRequestGeneration":3.0})",
       "error: invalid type: floating point `3.0`, expected u64"},
      {kPair,
       R"({"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b","targetEndpointId":"e","SyncDelete":true})",
       "error: missing field `syncDelete`"},
      {kPair, R"(["p","push","a","b",null,null,null,"e",null,null,[],null,true,null,null])", "ok"},
      {kPair, R"(["p","push","a","b",null,null,null,"e",null,null,[],null,true,null])",
       "error: invalid length 14, expected struct HeartbeatSyncPair with 23 elements"},
      {kPair, R"({"id":"p","id":"p"})", "error: duplicate field `id`"},
      {kInbound,
       R"({"id":"p:reverse","localShareId":"l","remoteEndpointId":"r","remotePeerId":"x"})",
       R"(HeartbeatInboundSyncPair { id: "p:reverse", local_share_id: "l", remote_endpoint_id: "r", remote_peer_id: "x", remote_x25519_public_key: None, epk_task_auth: None, epk_task_revision: 0 })"},
      {kInbound, R"(["p","l","r"])",
       "error: invalid length 3, expected struct HeartbeatInboundSyncPair with 7 elements"},
      // The shapes a record never takes: a lone value, or an array longer than the record.
      {kPair, "5", "error: invalid type: integer `5`, expected struct HeartbeatSyncPair"},
      {kPair,
       R"(["p","push","a","b",null,null,null,"e",null,null,[],null,true,null,null,null,null,null,null,null,null,null,0,1])",
       "error: trailing characters"},
      {kInbound, R"(["p","l","r","x"])", "ok"},
      {kInbound, R"({"id":"p","localShareId":"l","remoteEndpointId":"r"})",
       "error: missing field `remotePeerId`"},
      {kInbound, "null", "error: invalid type: null, expected struct HeartbeatInboundSyncPair"},
      {kPending, R"("p")", R"(error: invalid type: string "p", expected struct PendingTransfer)"},
      {kHeartbeatRecordsShare, R"(["s","n","/p","x"])", "error: trailing characters"},
      {kHeartbeatRecordsShare, "true",
       "error: invalid type: boolean `true`, expected struct HeartbeatShare"},
  });
}

TEST(HeartbeatRecordsTest, AbsentAndEmptyListsDiffer) {
  auto absent = codec::read<HeartbeatResponse>(hb_with(R"("shares":null,"endpoint":null)"));
  auto empty = codec::read<HeartbeatResponse>(hb_with(R"("shares":[],"pendingTransfers":[])"));
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->shares.has_value());
  EXPECT_FALSE(absent->endpoint.has_value());
  ASSERT_TRUE(empty->shares.has_value());
  EXPECT_TRUE(empty->shares->empty());
  EXPECT_EQ(*absent, *codec::read<HeartbeatResponse>("{" + kHbHead + "}"));
}

// Ids and paths are data here: whatever text arrives is kept byte for byte, for each user to
// check before it becomes a file path or a URL segment.
TEST(HeartbeatRecordsTest, AnAbsentCapabilityListReadsAsEmpty) {
  auto pair = codec::read<HeartbeatSyncPair>(
      R"({"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b","targetEndpointId":"e","syncDelete":false})");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->target_sync_capabilities.empty());
}

TEST(HeartbeatRecordsTest, IdsAndPathsAreKeptAsReceived) {
  const std::string odd = R"(../../etc/x y?z=1#%2F\\)";
  const std::string quoted = codec::write(odd);
  auto pending = codec::read<PendingTransfer>(
      R"({"id":)" + quoted + R"(,"fileName":)" + quoted +
      R"(,"fileSize":1,"totalChunks":1,"sourceEndpointId":"a","targetEndpointId":"b",)"
      R"("transferMethod":"r2","isFolder":false,"destPath":)" +
      quoted + "}");
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->id, odd);
  EXPECT_EQ(pending->file_name, odd);
  EXPECT_EQ(pending->dest_path, odd);
  auto manifest =
      codec::read<PendingManifest>(R"({"syncPairId":)" + quoted +
                                   R"(,"peerEndpointId":"e","version":1,"r2Key":)" + quoted + "}");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->sync_pair_id, odd);
  EXPECT_EQ(manifest->r2_key, odd);
  auto context =
      codec::read<SyncTransferContext>("[" + quoted + ",\"r\"," + quoted + "," + quoted + "]");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->relative_path, odd);
  EXPECT_EQ(context->receiver_leg_id, odd);
  EXPECT_EQ(*codec::read<SyncTransferContext>(codec::write(*context)), *context);
}

// Debug forms go to logs: no task-authorisation signature and no presigned query shows, whichever
// record carries them.
TEST(HeartbeatRecordsTest, DebugFormsHideSignaturesAndPresignedQueries) {
  const std::string auth =
      R"({"version":1,"orgId":"o","kind":"sync","taskId":"t","revision":1,"scope":null,)"
      R"("signature":"SECRETSIG","grant":{"version":1,"orgId":"o","grantId":"g",)"
      R"("agentPublicKey":"k","scope":{"kinds":["sync"]},"notBefore":0,"expiresAt":1,)"
      R"("label":"l","signature":"SECRETGRANT"}})";
  auto task_auth = codec::read<crypto::EpkTaskAuthV1>(auth);
  auto pair = codec::read<HeartbeatSyncPair>(
      R"({"id":"p","direction":"push","sourceShareId":"a","targetShareId":"b",)"
      R"("targetEndpointId":"e","syncDelete":true,"epkTaskRevision":1,"epkTaskAuth":)" +
      auth + "}");
  auto pending = codec::read<PendingTransfer>(pending_with(R"("epkTaskAuth":)" + auth));
  auto answer =
      codec::read<HeartbeatResponse>(hb_with(R"("fileRequestRevocations":[)" + auth + "]"));
  const std::string url = "https://store.example/b/k?X-Amz-Signature=SECRETQ&X-Amz-Expires=60";
  auto batch = codec::read<BatchPresignDownloadData>(R"({"urls":[{"index":0,"url":")" + url +
                                                     R"("}],"manifestUrl":")" + url + R"("})");
  auto upload = codec::read<BatchPresignUploadData>(R"({"urls":[{"index":0,"url":")" + url +
                                                    R"("}],"manifestUrl":")" + url + R"("})");
  auto part = codec::read<ShareLinkPresignedPart>(R"({"partNumber":1,"url":")" + url + R"("})");
  auto index = codec::read<ShareLinkPackageIndexUpload>(R"({"key":"package-index.json","url":")" +
                                                        url + R"("})");
  ASSERT_TRUE(task_auth && pair && pending && answer && batch && upload && part && index);
  SyncPairDetail detail;
  detail.epk_task_auth = *task_auth;
  HeartbeatInboundSyncPair inbound;
  inbound.epk_task_auth = *task_auth;
  TransferTask task;
  task.epk_task_auth = *task_auth;
  PresignUploadKeyData put{url, "e", "k"};
  PresignDownloadKeyData get{url, "e", "k"};

  const std::pair<const char*, std::string> shown[] = {
      {"task authorisation", codec::debug(*task_auth)},
      {"heartbeat sync pair", codec::debug(*pair)},
      {"inbound sync pair", codec::debug(inbound)},
      {"sync pair detail", codec::debug(detail)},
      {"pending transfer (pretty)", codec::debug_pretty(*pending)},
      {"transfer task", codec::debug(task)},
      {"heartbeat revocations", codec::debug(*answer)},
      {"batch download urls", codec::debug(*batch)},
      {"batch upload urls", codec::debug(*upload)},
      {"presigned upload", codec::debug(put)},
      {"presigned download", codec::debug(get)},
      {"share-link part", codec::debug(*part)},
      {"package index upload", codec::debug(*index)},
  };
  for (const auto& [what, text] : shown) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << what << ": " << text;
  }
  EXPECT_EQ(
      codec::debug(*part),
      R"(ShareLinkPresignedPart { part_number: 1, url: "https://store.example/b/k?<redacted>" })");
  // Only the debug form hides them: the written record keeps every byte.
  EXPECT_NE(codec::write(*part).find("SECRETQ"), std::string::npos);
  const std::string written = write_transfer_task_journal(task);
  EXPECT_NE(written.find("SECRETSIG"), std::string::npos);
  EXPECT_NE(written.find("SECRETGRANT"), std::string::npos);
}

// The share list's element: "endpoint" absent or null gives none, twice is refused.
TEST(HeartbeatRecordsTest, ShareListEntryEndpointRules) {
  const std::string share =
      R"("id":"s","endpointId":"e","userId":"u","name":"n","localPath":"/p","status":"a","createdAt":"c")";
  run_cases({
      {&outcome<ShareListEntry>, "{" + share + "}", "ok"},
      {&outcome<ShareListEntry>, "{" + share + R"(,"endpoint":null})", "ok"},
      {&outcome<ShareListEntry>, R"({"endpoint":null,"endpoint":{}})",
       "error: duplicate field `endpoint`"},
      {&outcome<ShareListEntry>, R"({"endpoint":null,"id":"s"})",
       "error: missing field `endpointId`"},
  });
  auto list = codec::read<std::vector<ShareListEntry>>(
      "[{" + share + R"(,"endpoint":{"id":"e","name":"n","type":"t","status":"s"}},{)" + share +
      "}]");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].endpoint && !(*list)[1].endpoint);
  auto bad = codec::read<std::vector<ShareListEntry>>("[{" + share + R"(},{"id":"s"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(strip_position(bad.error().message), "missing field `endpointId`");
  auto empty = codec::read<std::vector<R2UploadedChunkRange>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(strip_position(codec::read<std::vector<R2UploadedChunkRange>>("{}").error().message),
            "invalid type: map, expected a sequence");
}

const Reader kDetail = &outcome<SyncPairDetail>;
const Reader kManifest = &outcome<PendingManifest>;
const Reader kContext = &outcome<SyncTransferContext>;

TEST(SyncPairRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string head = R"("id":"p","direction":"push","sourceShareId":"a","targetShareId":"b")";
  run_cases({
      {kDetail, "{" + head + "}", "ok"},
      {kDetail, R"({"id":"p","direction":"push","sourceShareId":"a"})",
       "error: missing field `targetShareId`"},
      {kDetail, R"({"id":"p","targetShareId":"b"})", "error: missing field `direction`"},
      {kDetail, "{" + head + R"(,"syncDelete":null})",
       "error: invalid type: null, expected a boolean"},
      {kDetail, "{" + head + R"(,"allowNextMassDelete":null,"epkTaskAuth":null})", "ok"},
      {kDetail, "{" + head + R"(,"scheduleSecs":4294967295})", "ok"},
      {kDetail, "{" + head + R"(,"scheduleSecs":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kDetail, "{" + head + R"(,"scheduleSecs":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {kDetail, "{" + head + R"(,"scheduleSecs":60.0})",
       "error: invalid type: floating point `60.0`, expected u32"},
      {kDetail, "{" + head + R"(,"epkTaskRevision":null})",
       "error: invalid type: null, expected u64"},
      {kDetail,
       "{" + head + R"(,"targetSyncCapabilities":["x"],"lastSyncedAt":"t","direction2":1})", "ok"},
      {kDetail, "{" + head + R"(,"status":"a","status":"a"})", "error: duplicate field `status`"},
      {kDetail, R"(["p","pull","a","b","c","d"])", "ok"},
      {kDetail, R"(["p","pull","a","b","c"])",
       "error: invalid length 5, expected struct SyncPairDetail with 24 elements"},
      {kDetail, "5", "error: invalid type: integer `5`, expected struct SyncPairDetail"},
      {kManifest, R"({"syncPairId":"p","peerEndpointId":"e"})", "error: missing field `version`"},
      {kManifest, R"({"syncPairId":"p","peerEndpointId":"e","version":-1,"r2Key":"k"})",
       "error: invalid value: integer `-1`, expected u64"},
      {kManifest, R"({"syncPairId":"p","peerEndpointId":"e","version":7.0,"r2Key":"k"})",
       "error: invalid type: floating point `7.0`, expected u64"},
      {kManifest,
       R"({"syncPairId":"p","peerEndpointId":"e","version":18446744073709551615,"r2Key":"k","payloadPrefix":null})",
       R"(PendingManifest { sync_pair_id: "p", peer_endpoint_id: "e", version: 18446744073709551615, r2_key: "k", payload_prefix: None })"},
      {kManifest, R"(["p","e",1,"k"])", "ok"},
      {kManifest, R"(["p","e",1])",
       "error: invalid length 3, expected struct PendingManifest with 5 elements"},
      {kManifest, R"(["p","e",1,"k",null,"z"])", "error: trailing characters"},
      {kManifest, R"({"peerEndpointId":"e","version":1,"r2Key":"k"})",
       "error: missing field `syncPairId`"},
      {kManifest,
       R"({"syncPairId":"p","peerEndpointId":"e","version":1,"r2Key":"k","checksum":{"a":[1]}})",
       R"(PendingManifest { sync_pair_id: "p", peer_endpoint_id: "e", version: 1, r2_key: "k", payload_prefix: None })"},
      {kManifest, "[]", "error: invalid length 0, expected struct PendingManifest with 5 elements"},
      {kManifest, R"("p")", R"(error: invalid type: string "p", expected struct PendingManifest)"},
      {kContext, R"({"syncRunId":"r"})", "error: missing field `syncPairId`"},
      {kContext, R"({"syncPairId":"p","syncRunId":"r","syncRunId":"r","relativePath":"x"})",
       "error: duplicate field `syncRunId`"},
      {kContext, R"(["p","r","x"])", "ok"},
      {kContext, R"(["p","r"])",
       "error: invalid length 2, expected struct SyncTransferContext with 4 elements"},
      {kContext, R"(["p","r","x",null,1])", "error: trailing characters"},
  });
  auto d = codec::read<SyncPairDetail>("{" + head + "}");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->sync_delete);
  EXPECT_EQ(d->epk_task_revision, 0u);
  EXPECT_FALSE(d->epk_task_auth || d->sync_method || d->status);
}

TEST(SyncTransferContextTest, WritesTheLegOnlyWhenPresent) {
  auto c = codec::read<SyncTransferContext>(
      R"({"syncPairId":"p","syncRunId":"r","relativePath":"x","receiverLegId":null,"z":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(codec::write(*c), R"({"syncPairId":"p","syncRunId":"r","relativePath":"x"})");
  c->receiver_leg_id = "p:reverse";
  EXPECT_EQ(codec::write(*c),
            R"({"syncPairId":"p","syncRunId":"r","relativePath":"x","receiverLegId":"p:reverse"})");
  EXPECT_EQ(
      codec::debug(*c),
      R"(SyncTransferContext { sync_pair_id: "p", sync_run_id: "r", relative_path: "x", receiver_leg_id: Some("p:reverse") })");
}

const Reader kFolder = &outcome<FolderManifest>;
const Reader kEntry = &outcome<ManifestFileEntry>;

TEST(FolderManifestTest, ReadsOrRefusesEachDocument) {
  const std::string entry = R"({"path":"a","size":1,"checksum":"c","startChunk":0,"endChunk":1})";
  run_cases({
      {kFolder,
       R"({"version":1,"chunkSize":4,"files":[)" + entry + R"(],"totalChunks":1,"totalSize":1})",
       "ok"},
      {kFolder, R"({"version":1,"chunkSize":4,"files":[],"totalChunks":1})",
       "error: missing field `totalSize`"},
      {kFolder,
       R"({"version":1,"chunkSize":4,"files":[{"path":"a","size":1,"checksum":"c","startChunk":0}],"totalChunks":1,"totalSize":1})",
       "error: missing field `endChunk`"},
      {kFolder, R"({"version":1,"chunkSize":4,"files":null,"totalChunks":1,"totalSize":1})",
       "error: invalid type: null, expected a sequence"},
      {kFolder, R"([1,4,[],1])",
       "error: invalid length 4, expected struct FolderManifest with 5 elements"},
      {kFolder, R"({"version":1,"version":1})", "error: duplicate field `version`"},
      {kEntry, entry,
       R"(ManifestFileEntry { path: "a", size: 1, checksum: "c", start_chunk: 0, end_chunk: 1, offset_in_chunk: None })"},
      {kEntry,
       R"({"path":"a","size":1,"checksum":"c","startChunk":0,"endChunk":0,"offsetInChunk":0})",
       R"(ManifestFileEntry { path: "a", size: 1, checksum: "c", start_chunk: 0, end_chunk: 0, offset_in_chunk: Some(0) })"},
      {kEntry,
       R"({"path":"a","size":1,"checksum":"c","startChunk":0,"endChunk":0,"offsetInChunk":null})",
       R"(ManifestFileEntry { path: "a", size: 1, checksum: "c", start_chunk: 0, end_chunk: 0, offset_in_chunk: None })"},
      {kEntry, R"(["a",1,"c",0,1])", "ok"},
      {kEntry, R"(["a",1,"c",0])",
       "error: invalid length 4, expected struct ManifestFileEntry with 6 elements"},
      {kEntry, R"({"path":"a","size":-1})", "error: invalid value: integer `-1`, expected u64"},
  });
}

TEST(FolderManifestTest, BundleDetectionReadsTheRecordShape) {
  EXPECT_TRUE(is_bundle_manifest_text(R"({"format":"bundle","files":[]})"));
  EXPECT_TRUE(is_bundle_manifest_text(R"(["bundle",4,1,1,null,null,[]])"));
  // A folder manifest that names files "format" and "bundle" is still a folder manifest.
  EXPECT_FALSE(is_bundle_manifest_text(
      R"({"version":1,"files":[{"path":"format","checksum":"bundle"},{"path":"bundle"}],"x":"format"})"));
  EXPECT_FALSE(is_bundle_manifest_text(R"({"files":[{"path":"format"},{"path":"bundle"}]})"));
  EXPECT_FALSE(is_bundle_manifest_text(R"({"format":"legacy"})"));
  EXPECT_FALSE(is_bundle_manifest_text(R"({"version":1,"files":[{"path":"bundle"}]})"));
  EXPECT_FALSE(is_bundle_manifest_text("format bundle"));
  EXPECT_FALSE(is_bundle_manifest_text(R"({"format":"bundle")"));
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
