// The cloud operations against the cloud stand-in: what goes out on the wire (method, path and
// the exact body text from the stand-in's journal), what comes back, and each operation's own
// rules (empty answers, run-report and completion-report repeats, id checks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "core/cloud/endpoint_ops.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/staging_ops.h"
#include "core/cloud/sync_ops.h"
#include "core/cloud/test_support.h"
#include "core/cloud/transfer_ops.h"

namespace tarnbeck::cloud {
namespace {

using testing::run_sync;
using Json = nlohmann::json;

struct Expected {
  std::string method;
  std::string path;
  std::string body;
};

class CloudOpsTest : public testing::StandInTest {
 protected:
  ApiClient client() {
    ApiClient c = with_token(new_api_client(cloud().base_url()), "ept_test");
    // Shrinks the delays between repeats to a thousandth, so the tests that go through several
    // attempts stay quick.
    c.set_delay_scale_for_testing(0.001);
    return c;
  }

  // Runs |op|; the call must succeed and the envelope report success.
  template <class Op>
  void ok(const char* what, Op op) {
    // A failed ASSERT leaves only this helper, not the test that called it. The test goes on to
    // its next operation, and |what| tells which one failed.
    auto r = run_sync(op());
    ASSERT_TRUE(r) << what << ": " << describe_api_error(r.error());
    // Some operations return a reply that holds the envelope in |response|, others the bare
    // envelope. The choice is made per result type and the other branch is not instantiated, so
    // one helper serves both.
    if constexpr (requires { r->response; }) {
      EXPECT_TRUE(r->response.success) << what;
    } else {
      EXPECT_TRUE(r->success) << what;
    }
  }
};

TEST_F(CloudOpsTest, RequestsGoOutByteExact) {
  ApiClient api = client();
  std::vector<Expected> want;
  // Only records the row; nothing is compared until the end. The default empty body serves the GET
  // and DELETE rows.
  auto expect = [&](std::string method, std::string path, std::string body = "") {
    want.push_back({std::move(method), std::move(path), std::move(body)});
  };

  // Pairing and endpoints.
  DeviceMetadata metadata;
  metadata.hostname = "h";
  metadata.platform = "linux";
  std::optional<DeviceMetadata> with_metadata = metadata;
  ok("request_device_code", [&] { return request_device_code(api, with_metadata); });
  // Only the two fields set above appear in the body; the operation wraps them in a "metadata"
  // object.
  expect("POST", "/api/auth/device-code", R"({"metadata":{"hostname":"h","platform":"linux"}})");
  ok("poll_device_code", [&] { return poll_device_code(api, "dc-1"); });
  expect("POST", "/api/auth/device-code/poll", R"({"deviceCode":"dc-1"})");
  ok("register_device_code",
     [&] { return register_device_code(api, "dc-1", "Laptop", "desktop", std::nullopt); });
  // The last argument is nullopt and leaves no key at all, rather than a key with null.
  expect("POST", "/api/endpoints/register-device-code",
         R"({"deviceCode":"dc-1","endpointName":"Laptop","endpointType":"desktop"})");
  ok("exchange_oauth_token", [&] { return exchange_oauth_token(api, "code-9"); });
  expect("POST", "/api/endpoints/oauth/token", R"({"code":"code-9"})");
  ok("register_authenticated",
     [&] { return register_authenticated(api, "NAS", "nas", "m-1", "pk", std::nullopt); });
  expect("POST", "/api/endpoints/register-authenticated",
         R"({"endpointName":"NAS","endpointType":"nas","machineId":"m-1","publicKey":"pk"})");
  ok("get_endpoint_status", [&] { return get_endpoint_status(api, "ep-1"); });
  expect("GET", "/api/endpoints/status/ep-1");
  ok("update_endpoint", [&] { return update_endpoint(api, "ep-1", std::nullopt, std::nullopt); });
  // With neither field given, the PATCH still carries an empty JSON object, not an empty body.
  expect("PATCH", "/api/endpoints/ep-1", "{}");
  ok("skip_onboarding", [&] { return skip_onboarding(api, "ep-1"); });
  expect("POST", "/api/endpoints/onboarding/skip", R"({"endpointId":"ep-1"})");
  // The caller builds this body itself. Its keys are listed out of order here and go out sorted,
  // because nlohmann::json keeps object keys in alphabetical order. The null and the empty array
  // are sent as they are, unlike the nullopt arguments of the other operations.
  Json heartbeat = {{"syncCapabilities", Json::array()},
                    {"epkPinnedFingerprint", nullptr},
                    {"endpointId", "ep-1"}};
  ok("send_heartbeat", [&] { return send_heartbeat(api, heartbeat); });
  expect("POST", "/api/endpoints/heartbeat",
         R"({"endpointId":"ep-1","epkPinnedFingerprint":null,"syncCapabilities":[]})");

  // Shares and peers.
  ok("create_share", [&] {
    return create_share(api, "ep-1", "Docs", "/d", std::nullopt, std::int64_t{-5}, false);
  });
  // The negative size goes out unchanged. The missing total leaves no key, and neither does a
  // default flag of false; the next case shows "isDefault" appearing when it is true.
  expect("POST", "/api/shares",
         R"({"endpointId":"ep-1","localPath":"/d","name":"Docs","usedBytes":-5})");
  ok("create_share default",
     [&] { return create_share(api, "ep-1", "Home", "/h", std::int64_t{10}, std::nullopt, true); });
  expect(
      "POST", "/api/shares",
      R"({"endpointId":"ep-1","isDefault":true,"localPath":"/h","name":"Home","totalBytes":10})");
  ok("update_share", [&] { return update_share(api, "share-3", std::nullopt, std::nullopt); });
  expect("PATCH", "/api/shares/share-3", "{}");
  ok("set_share_default", [&] { return set_share_default(api, "share-3", true); });
  expect("PATCH", "/api/shares/share-3", R"({"isDefault":true})");
  ok("update_default_share_path",
     [&] { return update_default_share_path(api, "share-3", "/new"); });
  // The caller gives only the share and the path; the operation adds "isDefault" itself.
  expect("PATCH", "/api/shares/share-3", R"({"isDefault":true,"localPath":"/new"})");
  ok("list_shares", [&] { return list_shares(api); });
  expect("GET", "/api/shares");
  ok("list_endpoint_shares", [&] { return list_endpoint_shares(api, "ep-1"); });
  expect("GET", "/api/shares/endpoint/ep-1");
  ok("delete_share", [&] { return delete_share(api, "share-4"); });
  expect("DELETE", "/api/shares/share-4");
  ok("list_peers", [&] { return list_peers(api); });
  expect("GET", "/api/endpoints/peers");

  // Transfers.
  P2pTransferRecordArgs record{"t-1",      "a.txt",      "", "ep-2", "share-3",
                               "in/a.txt", std::nullopt, 5,  1,      1048576};
  // The checksum is an empty string and is sent as "", whereas the source endpoint is nullopt and
  // has no key in the body.
  ok("record_p2p_transfer", [&] { return record_p2p_transfer(api, record); });
  expect(
      "POST", "/api/transfers/p2p/record",
      R"({"checksum":"","chunkSize":1048576,"destPath":"in/a.txt","destShareId":"share-3",)"
      R"("fileName":"a.txt","fileSize":5,"targetEndpointId":"ep-2","totalChunks":1,"transferId":"t-1"})");
  // The same record with another id and a source endpoint. The extra arguments of the full form
  // add "isFolder", "totalFiles" and "transferMethod" to the body.
  P2pTransferRecordArgs folder = record;
  folder.transfer_id = "t-2";
  folder.source_endpoint_id = "ep-1";
  ok("record_p2p_transfer_full",
     [&] { return record_p2p_transfer_full(api, folder, "r2", true, std::uint32_t{3}); });
  expect(
      "POST", "/api/transfers/p2p/record",
      R"({"checksum":"","chunkSize":1048576,"destPath":"in/a.txt","destShareId":"share-3",)"
      R"("fileName":"a.txt","fileSize":5,"isFolder":true,"sourceEndpointId":"ep-1",)"
      R"("targetEndpointId":"ep-2","totalChunks":1,"totalFiles":3,"transferId":"t-2","transferMethod":"r2"})");
  ok("set_transfer_status", [&] {
    return set_transfer_status(api, "t-1", "transferring", std::uint32_t{0}, std::nullopt);
  });
  // The chunk count is an optional that holds 0, so it is sent; only nullopt leaves the key out.
  expect("PATCH", "/api/transfers/t-1/status", R"({"completedChunks":0,"status":"transferring"})");
  TransferFailureDetails details;
  details.failure_phase = "send";
  details.recoverable = false;
  details.attempts = 2;
  std::optional<TransferFailureDetails> with_details = details;
  ok("update_transfer_status", [&] {
    return update_transfer_status(api, "t-1", "failed", std::nullopt, "boom", with_details);
  });
  // The failure details are laid flat beside the status rather than nested in an object.
  // "recoverable" is sent even though it is false, unlike the "isDefault" of create_share.
  expect(
      "PATCH", "/api/transfers/t-1/status",
      R"({"attempts":2,"errorMessage":"boom","failurePhase":"send","recoverable":false,"status":"failed"})");
  ok("report_tunnel_unreachable",
     [&] { return report_tunnel_unreachable(api, "t-1", "NAT_FAIL", "punch"); });
  expect("POST", "/api/transfers/t-1/tunnel-unreachable", R"({"code":"NAT_FAIL","stage":"punch"})");
  ok("report_transfer_completed",
     [&] { return report_transfer_completed(api, "t-1", 5, 1, std::nullopt); });
  // This report goes to the status path but its body has no "status" key, only the size and the
  // chunk count.
  expect("PATCH", "/api/transfers/t-1/status", R"({"fileSize":5,"totalChunks":1})");
  ok("update_transfer_status_with_checksum", [&] {
    return update_transfer_status_with_checksum(api, "t-1", "ready", std::nullopt, std::nullopt,
                                                "abc");
  });
  expect("PATCH", "/api/transfers/t-1/status", R"({"checksum":"abc","status":"ready"})");
  ok("publish_transfer_metadata",
     [&] { return publish_transfer_metadata(api, "t-2", 100, 2, 64, std::nullopt); });
  // "uploading" is not among the arguments: publish_transfer_metadata sets that status itself.
  expect("PATCH", "/api/transfers/t-2/status",
         R"({"chunkSize":64,"fileSize":100,"status":"uploading","totalChunks":2})");
  ok("get_transfer", [&] { return get_transfer(api, "t-1"); });
  expect("GET", "/api/transfers/t-1");
  ok("get_transfer_progress", [&] { return get_transfer_progress(api, "t-1"); });
  expect("GET", "/api/progress/t-1");
  ok("get_r2_resume", [&] { return get_r2_resume(api, "t-2"); });
  expect("GET", "/api/transfers/t-2/r2-resume");
  ok("list_transfers", [&] { return list_transfers(api); });
  expect("GET", "/api/transfers");
  ok("delete_transfer", [&] { return delete_transfer(api, "t-2"); });
  expect("DELETE", "/api/transfers/t-2");

  // Presigned URLs.
  ok("presign_upload_key", [&] { return presign_upload_key(api, "a \"q\"\\\xC3\xA9"); });
  expect("POST", "/api/storage/presign/upload", "{\"key\":\"a \\\"q\\\"\\\\\xC3\xA9\"}");
  ok("presign_download_key", [&] { return presign_download_key(api, ""); });
  // An empty key is not refused on the client side; it is sent as an empty string.
  expect("POST", "/api/storage/presign/download", R"({"key":""})");
  std::vector<BatchPresignChunk> chunks = {{1, "abc"}};
  ok("presign_r2_upload", [&] { return presign_r2_upload(api, "t-1", chunks, false, false); });
  // "includeManifest" is sent even when false, but "earlyManifest" has no key here. In the next
  // case both are true and both appear, and the empty chunk list goes out as [].
  expect("POST", "/api/storage/r2/presign-upload",
         R"({"chunks":[{"checksum":"abc","index":1}],"includeManifest":false,"transferId":"t-1"})");
  ok("presign_r2_upload manifest", [&] { return presign_r2_upload(api, "t-1", {}, true, true); });
  expect("POST", "/api/storage/r2/presign-upload",
         R"({"chunks":[],"earlyManifest":true,"includeManifest":true,"transferId":"t-1"})");
  std::vector<std::uint32_t> indices = {3, 1};
  ok("presign_r2_download", [&] { return presign_r2_download(api, "t-1", indices, false, false); });
  // The indices keep the caller's order, 3 before 1; they are not sorted on the way out.
  expect("POST", "/api/storage/r2/presign-download",
         R"({"includeManifest":false,"indices":[3,1],"transferId":"t-1"})");
  std::vector<std::string> keys = {"x", "y"};
  ok("presign_batch_upload_keys", [&] { return presign_batch_upload_keys(api, keys); });
  // The same path as presign_r2_upload, told apart by the body alone: "keys" here, "transferId"
  // and "chunks" there.
  expect("POST", "/api/storage/r2/presign-upload", R"({"keys":["x","y"]})");
  ok("presign_batch_download_keys", [&] { return presign_batch_download_keys(api, keys); });
  expect("POST", "/api/storage/r2/presign-download", R"({"keys":["x","y"]})");

  // Cloud staging.
  // No part, archive or index was stored, so the stand-in refuses these completions; only the
  // requests count here.
  (void)run_sync(complete_staging_multipart(api, "st-1", 7));
  expect("POST", "/api/cloud-staging/st-1/agent/complete", R"({"expectedPartCount":7})");
  std::optional<PackageCompletion> package = PackageCompletion{"\"e\"", 1};
  (void)run_sync(complete_staging_upload(api, "st-1", 0, package));
  // An ETag includes its quotation marks, so they are part of the value and appear escaped in the
  // JSON. The part count of 0 is sent too, and the package adds the two keys that the plain
  // completion above does not have.
  expect("POST", "/api/cloud-staging/st-1/agent/complete",
         R"({"archiveEtag":"\"e\"","expectedPartCount":0,"packageIndexVersion":1})");
  (void)run_sync(complete_staging_archive(api, "st-1", 3));
  expect("POST", "/api/cloud-staging/st-1/agent/complete-archive", R"({"expectedPartCount":3})");
  ok("presign_package_index", [&] { return presign_package_index(api, "st-1", 1234); });
  expect("POST", "/api/cloud-staging/st-1/agent/presign-package-index", R"({"storedSize":1234})");
  ok("get_staging_resume_info", [&] { return get_staging_resume_info(api, "st-1"); });
  expect("GET", "/api/cloud-staging/st-1/agent/resume-info");
  std::vector<std::uint32_t> parts = {2, 5};
  ok("presign_staging_parts", [&] { return presign_staging_parts(api, "st-1", "k", "u", parts); });
  // The part numbers go out as a list under "partNumbers", together with the key and the upload id
  // that the caller passed.
  expect("POST", "/api/cloud-staging/st-1/agent/presign-parts",
         R"({"key":"k","partNumbers":[2,5],"uploadId":"u"})");
  ok("report_staging_progress", [&] { return report_staging_progress(api, "st-1", 99); });
  expect("POST", "/api/cloud-staging/st-1/agent/progress", R"({"uploadedBytes":99})");

  // Folder sync.
  ok("publish_sync_manifest",
     [&] { return publish_sync_manifest(api, "p-1", "ep-1", 7, "m/7", std::nullopt); });
  expect("POST", "/api/sync/manifests/publish",
         R"({"endpointId":"ep-1","r2Key":"m/7","syncPairId":"p-1","version":7})");
  std::vector<std::string> hashes = {"h1"};
  ok("gc_sync_chunk_hashes", [&] { return gc_sync_chunk_hashes(api, "p-1", "ep-1", hashes); });
  expect("POST", "/api/sync/manifests/gc-chunks",
         R"({"endpointId":"ep-1","hashes":["h1"],"syncPairId":"p-1"})");
  std::vector<std::string> packs = {"pk1"};
  ok("gc_sync_chunks", [&] { return gc_sync_chunks(api, "p-1", "ep-1", {}, packs); });
  // The empty hash list is still sent as [] beside "packIds". The hashes-only form above has no
  // "packIds" key.
  expect("POST", "/api/sync/manifests/gc-chunks",
         R"({"endpointId":"ep-1","hashes":[],"packIds":["pk1"],"syncPairId":"p-1"})");
  ok("get_sync_pair", [&] { return get_sync_pair(api, "p-1"); });
  expect("GET", "/api/sync/pairs/p-1");
  ok("list_pending_manifests", [&] { return list_pending_manifests(api, "ep-1"); });
  // The endpoint id travels in the query here, not in the path or a body.
  expect("GET", "/api/sync/manifests/pending?endpointId=ep-1");
  SyncRunReport report;
  report.sync_pair_id = "p-1";
  report.trigger = "manual";
  report.status = "completed";
  report.files_transferred = 2;
  report.started_at = "2024-01-01T00:00:00Z";
  ok("report_sync_run", [&] { return report_sync_run(api, report); });
  // The two counters not set above go out as 0, while the other unset fields of the report leave
  // no key.
  expect(
      "POST", "/api/sync/runs",
      R"({"bytesTransferred":0,"filesDeleted":0,"filesTransferred":2,"startedAt":"2024-01-01T00:00:00Z",)"
      R"("status":"completed","syncPairId":"p-1","trigger":"manual"})");
  ok("unpair_endpoint", [&] { return unpair_endpoint(api); });
  // The body is empty, not "{}", and neither path nor body names the endpoint. The token header is
  // what tells the cloud which one to unpair.
  expect("POST", "/api/endpoints/unpair", "");

  auto seen = requests();
  // The sizes must agree before the loop, which indexes both lists by the same i and would
  // otherwise run past the end of a shorter journal.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i]["method"], want[i].method) << i;
    EXPECT_EQ(seen[i]["path"], want[i].path) << i;
    EXPECT_EQ(seen[i]["body"], want[i].body) << want[i].method << " " << want[i].path;
    // The token given to with_token() must be on each request, including those whose answers were
    // thrown away. The journal is read with the header name in lower case.
    EXPECT_EQ(seen[i]["headers"]["x-endpoint-token"], "ept_test") << i;
  }
}

TEST_F(CloudOpsTest, AnswersAreDecodedIntoTheirRecords) {
  ApiClient api = client();
  auto registered =
      run_sync(register_authenticated(api, "NAS", "nas", std::nullopt, std::nullopt, std::nullopt));
  // Two things are checked before the payload is used: that the call succeeded, and that the
  // envelope has data. A successful call may come back without any.
  ASSERT_TRUE(registered && registered->payload());
  const std::string endpoint_id = registered->payload()->endpoint.id;
  auto created =
      run_sync(create_share(api, endpoint_id, "Docs", "/d", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(created && created->payload());
  EXPECT_EQ(created->payload()->name, "Docs");
  EXPECT_TRUE(created->payload()->is_default);
  auto listed = run_sync(list_shares(api));
  ASSERT_TRUE(listed && listed->payload());
  ASSERT_EQ(listed->payload()->size(), 1u);
  auto keys = std::vector<std::string>{"a", "b"};
  auto urls = run_sync(presign_batch_upload_keys(api, keys));
  ASSERT_TRUE(urls && urls->payload());
  // One URL for each of the two keys asked for.
  EXPECT_EQ(urls->payload()->urls.size(), 2u);
  // The status of a cloud that no longer knows the endpoint is the not-found error.
  auto gone = run_sync(get_endpoint_status(api, "ep-404"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ApiError::Kind::kNotFound);
}

TEST_F(CloudOpsTest, IdsAreEncodedOrRefusedBeforeSending) {
  ApiClient api = client();
  // Each of these ids has a character that would change the URL if it were pasted in: a path
  // separator, the start of a query or fragment, a percent sign, or white space. They are tried
  // both as a path segment and as a query value.
  for (std::string_view bad : {"a/b", "../x", "a?b=1", "a#b", "a%20b", "a b", "a\nb"}) {
    auto r = run_sync(delete_share(api, bad));
    ASSERT_FALSE(r) << bad;
    // The refusal is an API error, not a network one, as nothing has touched the network.
    EXPECT_EQ(r.error().kind, ApiError::Kind::kApi);
    auto t = run_sync(get_transfer(api, bad));
    ASSERT_FALSE(t) << bad;
    auto s = run_sync(report_staging_progress(api, bad, 1));
    ASSERT_FALSE(s) << bad;
    auto m = run_sync(list_pending_manifests(api, bad));
    ASSERT_FALSE(m) << bad;
  }
  EXPECT_TRUE(requests().empty());
  (void)run_sync(delete_share(api, "a:b+c"));
  (void)run_sync(list_pending_manifests(api, "e&admin=1"));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // These characters are accepted but percent-encoded: ":" becomes %3A and "+" becomes %2B.
  EXPECT_EQ(seen[0]["path"], "/api/shares/a%3Ab%2Bc");
  // Left as they are, "&" and "=" would begin a second query parameter named "admin". Encoded, the
  // whole text stays the value of endpointId.
  EXPECT_EQ(seen[1]["path"], "/api/sync/manifests/pending?endpointId=e%26admin%3D1");
}

TEST_F(CloudOpsTest, EmptyAnswersTakeNoData) {
  ApiClient api = client();
  ASSERT_TRUE(
      cloud().script("DELETE", "/api/shares/*",
                     Json::array({{{"json", {{"success", true}, {"data", nullptr}}}},
                                  {{"json", {{"success", true}}}},
                                  {{"json", {{"success", true}, {"data", Json::object()}}}}})));
  // Each request takes the next scripted answer: first a null "data", then none at all. Both mean
  // the same to an operation that expects no data.
  EXPECT_TRUE(run_sync(delete_share(api, "s1")));
  EXPECT_TRUE(run_sync(delete_share(api, "s1")));
  auto with_data = run_sync(delete_share(api, "s1"));
  ASSERT_FALSE(with_data);
  // An empty object counts as data, so the third answer fails although it says success. Its error
  // kind is the one decode_reply() gives for a body that does not decode.
  EXPECT_EQ(with_data.error().kind, ApiError::Kind::kNetwork);
  // A list answered without data is an envelope without data.
  ASSERT_TRUE(cloud().script("GET", "/api/endpoints/peers",
                             Json::array({{{"json", {{"success", true}}}}})));
  auto peers = run_sync(list_peers(api));
  // For a list, a missing "data" is no error. Callers must look at |data| before they use it; an
  // absent list is not the same as an empty one.
  ASSERT_TRUE(peers);
  EXPECT_FALSE(peers->data.has_value());
}

TEST_F(CloudOpsTest, UnpairLogsItsTraceBeforeTheRequestLeaves) {
  testing::LogCapture log;
  ApiClient api = client();
  ASSERT_TRUE(cloud().script("POST", "/api/endpoints/unpair", Json::array({{{"drop", true}}})));
  auto r = run_sync(unpair_endpoint(api));
  EXPECT_FALSE(r);
  auto lines = log.lines();
  // The three escaped bytes are the UTF-8 form of the arrow in the log line. The text is matched
  // from the level up to "Backtrace:", so the frames after it may differ.
  auto trace = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(
               " WARN tarnbeck_core::api::client: [UNPAIR-TRACE] unpair_endpoint() \xE2\x86\x92 "
               "POST /api/endpoints/unpair (cloud DELETEs this endpoint row). Backtrace:") !=
           std::string::npos;
  });
  ASSERT_NE(trace, lines.end());
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("API transport request failed") != std::string::npos;
  });
  // Without this check a missing failure line would leave |failed| at the end of the list, and the
  // comparison below would pass without proving anything.
  ASSERT_NE(failed, lines.end());
  EXPECT_LT(trace, failed);
  EXPECT_EQ(requests().size(), 1u);  // a POST: not resent
}

// Server errors and dropped connections are repeated, up to three requests in all. Any other
// refusal ends the report at once.
TEST_F(CloudOpsTest, SyncRunReportRepeatsAsItsRulesSay) {
  ApiClient api = client();
  SyncRunReport report;
  report.sync_pair_id = "p-1";
  report.trigger = "file_changed";
  report.status = "completed";
  report.started_at = "2024-01-01T00:00:00Z";
  // One scripted step: an HTTP status with a JSON body.
  auto answer = [](int status, Json body) {
    return Json{{"status", status}, {"json", std::move(body)}};
  };
  Json ok_body = {{"success", true}, {"data", {{"id", "r"}}}};
  // |steps| are the scripted answers in order, and |requests| is how many of them the report
  // should use up.
  struct Case {
    Json steps;
    std::size_t requests;
    std::string error;  // empty: success
  };
  // In the second row a 500 that says success is repeated all the same, so the status counts
  // before the envelope. A 200 with success false is final and gives its own text, "nope", where
  // the others say "unknown error". A 429 is not repeated either. Three 503 answers use up the
  // attempts. In the last row the body is not JSON, yet the 502 is repeated like any server error.
  std::vector<Case> cases = {
      {Json::array({answer(200, ok_body)}), 1, ""},
      {Json::array({answer(500, {{"success", true}}), answer(500, {{"success", false}}),
                    answer(200, ok_body)}),
       3, ""},
      {Json::array({answer(409, {{"success", false}})}), 1,
       "API error: sync run report rejected (409): unknown error"},
      {Json::array({answer(200, {{"success", false}, {"error", "nope"}})}), 1,
       "API error: sync run report rejected (200): nope"},
      {Json::array({answer(429, {{"success", false}})}), 1,
       "API error: sync run report rejected (429): unknown error"},
      {Json::array({answer(503, {{"success", false}}), answer(503, {{"success", false}}),
                    answer(503, {{"success", false}})}),
       3, "API error: sync run report got 503: internal server error"},
      {Json::array({{{"drop", true}}, answer(401, {{"success", false}})}), 2, "Unauthorized (401)"},
      {Json::array({answer(404, {{"success", false}})}), 1, "Not found (404)"},
      {Json::array({{{"status", 502}, {"body", "bad gateway"}}, answer(200, ok_body)}), 2, ""},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty journal, so the count below can be compared directly.
    ASSERT_TRUE(cloud().reset());
    ASSERT_TRUE(cloud().script("POST", "/api/sync/runs", c.steps));
    auto r = run_sync(report_sync_run(api, report));
    EXPECT_EQ(requests().size(), c.requests) << c.steps.dump();
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so r.error() is not touched on a
      // successful result.
      EXPECT_TRUE(r) << c.steps.dump() << ": " << describe_api_error(r.error());
    } else {
      ASSERT_FALSE(r) << c.steps.dump();
      EXPECT_EQ(describe_api_error(r.error()), c.error);
    }
  }
}

// Unlike the sync run report, this one repeats a 401 and a success false as well, up to five
// requests, and gives back the error of the last attempt.
TEST_F(CloudOpsTest, CompletionReportRetriesEveryFailureAlike) {
  ApiClient api = client();
  ASSERT_TRUE(run_sync(record_p2p_transfer(
      api, P2pTransferRecordArgs{"t-9", "f", "", "ep", "s", "p", std::nullopt, 1, 1, 1})));
  struct Case {
    Json steps;
    std::size_t requests;
    std::string error;
  };
  Json unauthorized = {{"status", 401}};
  Json no_data = {{"json", {{"success", true}}}};
  // Success without "data" counts as a failure here, while any value present will do, be it {} or
  // 1. In the third row five different failures end with "late", the text of the fifth. Every row
  // scripts exactly as many answers as it uses, so none is left over for the next.
  std::vector<Case> cases = {
      {Json::array({{{"json", {{"success", true}, {"data", Json::object()}}}}}), 1, ""},
      {Json::array({unauthorized, unauthorized, unauthorized, unauthorized, unauthorized}), 5,
       "Unauthorized (401)"},
      {Json::array({no_data,
                    no_data,
                    {{"json", {{"success", false}}}},
                    no_data,
                    {{"json", {{"success", false}, {"error", "late"}}}}}),
       5, "late"},
      {Json::array({no_data, {{"json", {{"success", true}, {"data", 1}}}}}), 2, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud().script("PATCH", "/api/transfers/t-9/status", c.steps));
    // The journal is not reset between the cases, so the count is taken as a difference.
    auto before = requests().size();
    std::string id = "t-9";
    auto r = run_sync(report_transfer_completed_with_retry(api, id, 10, 1, 1));
    EXPECT_EQ(requests().size() - before, c.requests) << c.steps.dump();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.steps.dump();
    } else {
      ASSERT_FALSE(r);
      // The error is compared as plain text, without describe_api_error().
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(CloudOpsTest, GetIsResentAfterATransportFailureButCreateShareIsNot) {
  ApiClient api = client();
  ASSERT_TRUE(cloud().script("GET", "/api/shares", Json::array({{{"drop", true}}})));
  EXPECT_TRUE(run_sync(list_shares(api)));
  ASSERT_TRUE(cloud().script("POST", "/api/shares", Json::array({{{"drop", true}}})));
  // A dropped connection does not tell whether the share was made, and sending the POST again
  // could make a second one.
  EXPECT_FALSE(run_sync(create_share(api, "ep", "n", "/p", std::nullopt, std::nullopt, false)));
  auto seen = requests();
  // Two GETs, the dropped one and its repeat, and a single POST.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["method"], "POST");
}

TEST(CloudTlsTest, TrustsTheStandInOnlyThroughSslCertFile) {
  testkit::CloudStandIn::Options options;
  options.tls = true;
  auto started = testkit::CloudStandIn::start(options);
  ASSERT_TRUE(started) << started.error().to_string();
  auto& cloud = **started;
  ASSERT_TRUE(cloud.base_url().starts_with("https://"));

  const char* previous = std::getenv("SSL_CERT_FILE");
  // Copied at once, because the pointer from getenv() may become invalid when the environment
  // changes. nullopt stands for a variable that was not set, which differs from one set to an
  // empty text.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::unsetenv("SSL_CERT_FILE");
  {
    ApiClient api = new_api_client(cloud.base_url());
    auto r = run_sync(list_peers(api));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::kNetwork);
    ASSERT_TRUE(r.error().http);
    // A network error alone could be any failure to connect; the name "tls" shows that the
    // certificate check stopped it.
    EXPECT_EQ(classify_transport_error(*r.error().http), "tls");
  }
  ::setenv("SSL_CERT_FILE", cloud.ca_file().c_str(), 1);
  {
    // A new client is needed after the change: the file is read when an HTTP client is built, so
    // the client above would not see it.
    ApiClient api = new_api_client(cloud.base_url());
    auto r = run_sync(list_peers(api));
    EXPECT_TRUE(r) << describe_api_error(r.error());
  }
  // The environment belongs to the whole process, so the variable is put back, or removed if it
  // was not set, for the tests that run after this one.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace tarnbeck::cloud
