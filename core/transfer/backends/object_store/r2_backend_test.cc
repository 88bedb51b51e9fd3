/*
 * Drives R2Backend over HTTP against the test cloud of StandInTest and judges it by what arrives
 * there: the request log, the stored objects and the texts of the failures. A typical test records
 * the transfer, queues scripted answers, calls the backend through run_sync and then reads the log
 * or fetches the objects back. A scripted answer serves one matching request; once the script is
 * used up, the cloud answers normally, so a script's length fixes how many attempts fail. The
 * sealed tests open the stored ciphertext again, either with a separate Python receiver or frame
 * by frame with the transfer key. The R2BackendRulesTest group checks the rule functions and
 * chunk-size choices without any server.
 */
#include "core/transfer/backends/object_store/r2_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/base/base64.h"
#include "core/base/blake3_hasher.h"
#include "core/base/hex.h"
#include "core/cloud/api_client.h"
#include "core/cloud/test_support.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/transfer/sender/routine/send_items.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

using cloud::testing::StandInTest;
using testkit::run_sync;
using namespace std::chrono_literals;

// The type is 32-bit unsigned, so a product such as 40 * kMiB is computed in 32 bits and would
// wrap from 4096 MiB on. The largest factor used here is 64; the sizes around 2 GiB below are
// written out as 64-bit literals.
constexpr std::uint32_t kMiB = 1048576;

// Takes the low byte of one generator draw per output byte. The same seed gives the same bytes on
// each run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Replaces the file's whole content. The temporary stream is closed at the end of the statement,
// so the new bytes can be read once this returns; the tests that change a source between two
// attempts depend on that.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Joins a client that carries a token to the test cloud, and supplies helpers to look at the cloud
// from outside the backend: its request log and its stored objects.
class R2BackendTest : public StandInTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the next line already asks cloud() for its address.
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
  }

  // The transfer record the backend's status updates need.
  void record_transfer(const std::string& id) {
    // ASSERT_TRUE leaves only this helper when it fails, not the calling test; the test is marked
    // failed but runs on.
    auto r = cloud().request("POST", "/api/transfers/p2p/record",
                             nlohmann::json{{"transferId", id}, {"fileName", "f.bin"}}.dump());
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Turns each jittered retry wait of the backend into zero. The number of attempts stays the
  // same, so the four publish attempts, which otherwise wait about 2, 5 and 10 seconds in between,
  // run back to back.
  R2Backend::Options no_waits() {
    R2Backend::Options o;
    o.jitter = [](config::Nanos) { return config::Nanos(0); };
    return o;
  }

  // Fetches a stored object through a presigned GET of its own, so the check does not lean on the
  // backend under test. A failed request marks the test as failed and yields an empty string;
  // EXPECT is used because ASSERT cannot return from a function with a value.
  std::string object(const std::string& key) {
    auto url = cloud().presign("GET", key, 900s);
    EXPECT_TRUE(url);
    auto r = cloud().request("GET", *url);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->body : std::string();
  }

  // Filters the log of the whole test so far, in log order. Entries add up across calls, and
  // requests that got a scripted failure are included, so expected counts must cover earlier steps
  // as well. The path is matched as a substring and still carries its query.
  std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view path_part) {
    std::vector<nlohmann::json> out;
    for (auto& e : requests()) {
      if (e.value("method", "") == method &&
          e.value("path", "").find(path_part) != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Parses with exceptions turned off: an entry without a body becomes JSON null, and a body that
  // is not JSON becomes a discarded value, so a bad body shows up as a failed comparison instead
  // of a throw.
  static nlohmann::json body_of(const nlohmann::json& entry) {
    return nlohmann::json::parse(entry.value("body", "null"), nullptr, false);
  }

  // The chunk count rounds up: 40 MiB in chunks of 16 MiB gives 3, the last one half full. |chunk|
  // must not be 0, as it is the divisor.
  TransferDescriptor descriptor(const std::string& id, std::uint64_t size, std::uint32_t chunk) {
    TransferDescriptor d;
    d.transfer_id = id;
    d.file_name = "f.bin";
    d.file_size = size;
    d.chunk_size = chunk;
    d.total_chunks = static_cast<std::uint32_t>((size + chunk - 1) / chunk);
    return d;
  }

  // SetUp assigns the real client before a test body runs, so no request goes to this address.
  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
};

// The plain path from start to end, in the order a sender uses it: initiate, early manifest,
// chunks, final manifest, complete.
TEST_F(R2BackendTest, FileGoesUpAsChunksWithEarlyAndFinalManifests) {
  record_transfer("t-40");
  auto backend = R2Backend::create(api_, no_waits());
  // The requested 4 MiB is raised to the base size of 16 MiB. This holds only while
  // TARNBECK_R2_BASE_CHUNK_MB is unset, which is why the tests that set the variable remove it
  // again.
  const std::uint32_t chunk = backend->chunk_size_for(40 * kMiB, 4 * kMiB);
  ASSERT_EQ(chunk, 16 * kMiB);
  std::string content = random_bytes(40 * kMiB, 1);
  auto d = descriptor("t-40", content.size(), chunk);
  ASSERT_EQ(d.total_chunks, 3u);

  auto resume = run_sync(backend->initiate(d));
  ASSERT_TRUE(resume) << resume.error().message;
  // The store holds nothing for this transfer yet, so the upload starts at chunk 0.
  EXPECT_EQ(*resume, 0u);
  auto patches = requests_to("PATCH", "/api/transfers/t-40/status");
  ASSERT_EQ(patches.size(), 1u);
  // The whole body is compared, so an additional member would fail the test just as a missing one
  // would.
  EXPECT_EQ(body_of(patches[0]), (nlohmann::json{{"status", "uploading"},
                                                 {"fileSize", 40 * kMiB},
                                                 {"totalChunks", 3},
                                                 {"chunkSize", 16 * kMiB}}));

  const std::string manifest = R"([{"path":"f.bin","size":41943040}])";
  // The early manifest goes up before the chunks and takes no checksum. It is stored under a key
  // of its own, so the final manifest does not overwrite it.
  ASSERT_TRUE(run_sync(backend->upload_early_manifest("t-40", manifest, content.size(), 3, chunk)));
  for (std::uint32_t i = 0; i < 3; ++i) {
    // substr stops at the end of the content: chunk 2 starts at 33,554,432 and takes the remaining
    // 8,388,608 bytes instead of 16 MiB.
    std::string piece = content.substr(std::size_t{i} * chunk, chunk);
    auto sent = run_sync(backend->send_chunk(
        "t-40", i, SharedBytes(Bytes(piece.begin(), piece.end())), std::string(64, 'a')));
    ASSERT_TRUE(sent) << sent.error().text;
  }
  std::string sum = blake3_hex(blake3(content));
  ASSERT_TRUE(run_sync(backend->upload_manifest("t-40", manifest, content.size(), 3, chunk, sum)));
  auto done = run_sync(backend->complete("t-40", sum));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, sum);

  // Joined in index order, the three objects must give back the file byte for byte.
  std::string stored;
  for (int i = 0; i < 3; ++i) stored += object("transfers/t-40/chunk-" + std::to_string(i));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 40 MiB strings on a failure.
  EXPECT_TRUE(stored == content);
  auto early = nlohmann::json::parse(object("transfers/t-40/manifest-early.json"));
  EXPECT_FALSE(early.contains("checksum"));
  EXPECT_EQ(early["total_chunks"], 3);
  std::string final_text = object("transfers/t-40/manifest.json");
  // Compared as text and not as parsed JSON, so the byte order of the keys and the absence of
  // spaces are checked too.
  EXPECT_EQ(final_text, "{\"checksum\":\"" + sum +
                            "\",\"chunk_size\":16777216,\"files\":[{\"path\":\"f.bin\",\"size\":"
                            "41943040}],\"format\":\"bundle\",\"total_chunks\":3,\"total_size\":"
                            "41943040}");
  auto ready = requests_to("PATCH", "/api/transfers/t-40/status");
  // The log still holds the "uploading" update from initiate, so the "ready" update is the second
  // entry.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(body_of(ready[1]), (nlohmann::json{{"status", "ready"}, {"checksum", sum}}));
}

// The answer lists ranges unsorted, touching, overlapping and beyond the end of a transfer of 10
// chunks; completed_ranges must come out sorted, disjoint and within the transfer.
TEST_F(R2BackendTest, ResumeAnswerBecomesMergedRanges) {
  record_transfer("t-r");
  ASSERT_TRUE(
      cloud().script("GET", "/api/transfers/t-r/r2-resume",
                     nlohmann::json::array({{{"status", 200},
                                             {"json",
                                              {{"success", true},
                                               {"data",
                                                {{"resumeFromChunk", 2},
                                                 {"uploadedRanges",
                                                  {{{"start", 4}, {"endExclusive", 6}},
                                                   {{"start", 0}, {"endExclusive", 2}},
                                                   {{"start", 2}, {"endExclusive", 3}},
                                                   {{"start", 5}, {"endExclusive", 9}},
                                                   {{"start", 7}, {"endExclusive", 12}}}}}}}}}})));
  // The capture has to exist before initiate runs, since the line it looks for is logged during
  // that call.
  testkit::LogCapture log("tarnbeck_core::transfer=info");
  auto backend = R2Backend::create(api_, no_waits());
  auto resume = run_sync(backend->initiate(descriptor("t-r", 10 * kMiB, kMiB)));
  ASSERT_TRUE(resume);
  // The resume prefix is the cloud's own resumeFromChunk, 2, although the merged ranges show that
  // chunk 2 is stored as well.
  EXPECT_EQ(*resume, 2u);
  // [0,2) and [2,3) touch and become [0,3); [4,6) and [5,9) overlap and become [4,9). [7,12) ends
  // past chunk 10 and is dropped whole: cutting it to [7,10) would have given [4,10).
  EXPECT_EQ(backend->completed_ranges(), (std::vector<ChunkRange>{{0, 3}, {4, 9}}));
  // The count comes from the merged ranges, 3 + 5 = 8, so chunk 5, which two of the listed ranges
  // cover, is counted once.
  EXPECT_EQ(log.matching("Resuming transfer t-r from chunk 2 (8 uploaded chunks known)").size(),
            1u);
}

// One backend goes through three sends, so the scripts of each step have to be used up before the
// next one starts.
TEST_F(R2BackendTest, InitiateFailuresAndRetries) {
  record_transfer("t-i");
  // Two failed publishes, then success: the probe follows.
  ASSERT_TRUE(cloud().script("PATCH", "/api/transfers/t-i/status",
                             nlohmann::json::array({{{"status", 503}}, {{"status", 503}}})));
  auto backend = R2Backend::create(api_, no_waits());
  ASSERT_TRUE(run_sync(backend->initiate(descriptor("t-i", 100, 100))));
  // Two scripted failures and the success that follows make three updates; the resume probe is
  // sent once, after the update that went through.
  EXPECT_EQ(requests_to("PATCH", "/api/transfers/t-i/status").size(), 3u);
  EXPECT_EQ(requests_to("GET", "/api/transfers/t-i/r2-resume").size(), 1u);

  // Staging expired, told in capitals: the send stops.
  ASSERT_TRUE(cloud().script(
      "GET", "/api/transfers/t-i/r2-resume",
      nlohmann::json::array(
          {{{"status", 200}, {"json", {{"success", false}, {"error", "STAGING EXPIRED"}}}}})));
  // The status update succeeds here and the probe brings the refusal. It comes with HTTP status
  // 200, so the "success" member and the error text have to decide, and the text must be
  // recognised whatever its case.
  auto expired = run_sync(backend->initiate(descriptor("t-i", 100, 100)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message,
            "[code:staging_expired] Shuttle staging expired after 7 days; restart the transfer.");

  // Four failed publishes end the send with the last failure.
  ASSERT_TRUE(cloud().script(
      "PATCH", "/api/transfers/t-i/status",
      nlohmann::json::array(
          {{{"status", 404}}, {{"status", 404}}, {{"status", 404}}, {{"status", 404}}})));
  // The four 404 answers match the four attempts exactly. A fifth attempt would get the cloud's
  // normal answer and the send would go on, so this also holds the upper limit of the retries.
  auto failed = run_sync(backend->initiate(descriptor("t-i", 100, 100)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed to publish transfer metadata for t-i (the receiver cannot start without it): "
            "Not found (404)");
}

// Sorts the failures of a single chunk upload into those the caller may try again and those that
// end the send. The chunk index differs per case, so a script for one object path cannot reach
// another case.
TEST_F(R2BackendTest, ChunkUploadFailureKinds) {
  record_transfer("t-c");
  auto backend = R2Backend::create(api_, no_waits());
  SharedBytes data(Bytes(1000, 7));
  // The object store answers 503: retryable; the next attempt goes through.
  ASSERT_TRUE(cloud().script("PUT", "/objects/transfers/t-c/chunk-0",
                             nlohmann::json::array({{{"status", 503}}})));
  // send_chunk makes one attempt per call: a retry inside it would have met the normal answer
  // after the single scripted 503 and hidden the failure.
  auto first = run_sync(backend->send_chunk("t-c", 0, data, "x"));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().retryable);
  EXPECT_EQ(first.error().text, "R2 upload returned status 503 Service Unavailable");
  EXPECT_TRUE(run_sync(backend->send_chunk("t-c", 0, data, "x")));

  // 403 (a refused signature) is permanent.
  ASSERT_TRUE(cloud().script("PUT", "/objects/transfers/t-c/chunk-1",
                             nlohmann::json::array({{{"status", 403}}})));
  auto refused = run_sync(backend->send_chunk("t-c", 1, data, "x"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(refused.error().text, "R2 upload returned status 403 Forbidden");

  // A presign answer naming another chunk is not used for this one.
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/r2/presign-upload",
      nlohmann::json::array(
          {{{"status", 200},
            {"json",
             {{"success", true},
              {"data", {{"urls", {{{"index", 9}, {"url", "http://127.0.0.1:9/x?sig=s"}}}}}}}}}})));
  // One URL for one requested chunk passes the count check, so it is the index in the answer that
  // gives this one away. Using it would store the bytes of chunk 2 under another chunk's URL.
  auto misnamed = run_sync(backend->send_chunk("t-c", 2, data, "x"));
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().text, "Upload presign response returned unrequested chunk 9");

  // No HTTP answer at all: the relay text, without the URL.
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/r2/presign-upload",
      nlohmann::json::array(
          {{{"status", 200},
            {"json",
             {{"success", true},
              {"data",
               {{"urls", {{{"index", 3}, {"url", "http://127.0.0.1:9/x?sig=secret"}}}}}}}}}})));
  // The answer names the right chunk, so the presign step passes and the PUT itself fails to
  // connect.
  auto unreachable = run_sync(backend->send_chunk("t-c", 3, data, "x"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().retryable);
  EXPECT_TRUE(unreachable.error().text.starts_with("[code:relay_unreachable]"));
  // The query of a presigned URL signs the request, so no part of it may appear in a text that can
  // reach a log or a user.
  EXPECT_EQ(unreachable.error().text.find("secret"), std::string::npos);
}

// Covers the three outcomes of complete: no checksum to publish, a busy cloud that is asked again,
// and a refusal that asking again cannot change.
TEST_F(R2BackendTest, CompleteRetriesOnlyWhatMayPass) {
  record_transfer("t-d");
  auto backend = R2Backend::create(api_, no_waits());
  EXPECT_EQ(run_sync(backend->complete("t-d", "")).error().message,
            "R2 complete missing final checksum");

  testkit::LogCapture log("tarnbeck_core::transfer=info");
  ASSERT_TRUE(
      cloud().script("PATCH", "/api/transfers/t-d/status",
                     nlohmann::json::array(
                         {{{"status", 503}, {"json", {{"success", false}, {"error", "busy"}}}},
                          {{"status", 503}, {"json", {{"success", false}, {"error", "busy"}}}}})));
  // The two 503 answers use up the script and the third attempt succeeds.
  ASSERT_TRUE(run_sync(backend->complete("t-d", "sum")));
  EXPECT_EQ(log.matching("complete retry 2 rejected by cloud for t-d: busy").size(), 1u);
  // Two attempts were rejected, yet only the second leaves a "complete retry" line; the first
  // rejection is not logged in that form.
  EXPECT_EQ(log.matching("complete retry").size(), 1u);

  ASSERT_TRUE(cloud().script(
      "PATCH", "/api/transfers/t-d/status",
      nlohmann::json::array(
          {{{"status", 409}, {"json", {{"success", false}, {"error", "conflict"}}}}})));
  // A single 409 is scripted, so a backend that retried it would succeed on the next attempt. The
  // failure shows that a conflict ends the call at once.
  auto conflict = run_sync(backend->complete("t-d", "sum"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, "Cloud rejected R2 ready update: conflict");
}

// Runs the whole sender routine over the backend, not just the backend's own calls, to show that
// the ranges reported by initiate decide which chunks are read and sent.
TEST_F(R2BackendTest, SendResumesByUploadingOnlyTheMissingChunks) {
  record_transfer("t-m");
  // The store already holds chunks 0-1 and 3 of 5.
  ASSERT_TRUE(
      cloud().script("GET", "/api/transfers/t-m/r2-resume",
                     nlohmann::json::array({{{"status", 200},
                                             {"json",
                                              {{"success", true},
                                               {"data",
                                                {{"resumeFromChunk", 0},
                                                 {"uploadedRanges",
                                                  {{{"start", 0}, {"endExclusive", 2}},
                                                   {{"start", 3}, {"endExclusive", 4}}}}}}}}}})));
  ::setenv("TARNBECK_R2_BASE_CHUNK_MB", "1", 1);
  // The 1 MiB base size set above lets the task's 1 MiB chunks stand. With the default of 16 MiB
  // this file would be one chunk and the scripted ranges would not fit it.
  testkit::TempDir dir;
  // 1000 bytes short of 5 MiB still makes five chunks; the last one holds 1,047,576 bytes.
  std::string content = random_bytes(5 * kMiB - 1000, 4);
  write_file(dir.path() / "f.bin", content);
  cloud::TransferTask task;
  task.transfer_id = "t-m";
  task.role = "sender";
  task.file_name = "f.bin";
  task.chunk_size = kMiB;
  task.source_path = (dir.path() / "f.bin").string();
  task.dest_share_id = "share";
  task.dest_path = "in";
  SendOptions options;
  // Keeps the sender's hash cache inside the temporary directory, so no earlier run can influence
  // this one.
  options.hash_cache_config_dir = dir.path() / "config";
  // The sender has retry waits of its own, apart from those of the backend; both are cut short
  // here, this one to a microsecond.
  options.retry_jitter_for_testing = [](config::Nanos) { return config::Nanos(1000); };
  std::shared_ptr<TransferBackend> backend = R2Backend::create(api_, no_waits());
  std::vector<SendItem> items{SendItem{dir.path() / "f.bin", "f.bin", content.size()}};
  auto sent = run_sync(send_items(std::move(items), std::move(task), backend, std::move(options)));
  ::unsetenv("TARNBECK_R2_BASE_CHUNK_MB");
  // Checked after the variable has been removed: a failed ASSERT leaves the test at once, and the
  // 1 MiB setting would then reach the tests that follow in this process.
  ASSERT_TRUE(sent) << sent.error().message;

  std::set<std::string> uploaded;
  for (auto& e : requests_to("PUT", "/objects/transfers/t-m/chunk-")) {
    std::string path = e.value("path", "");
    // Cuts "chunk-N" out of the path, up to the query. The names go into a set, so a chunk that
    // was sent twice counts once.
    uploaded.insert(path.substr(path.find("chunk-"), path.find('?') - path.find("chunk-")));
  }
  EXPECT_EQ(uploaded, (std::set<std::string>{"chunk-2", "chunk-4"}));
  EXPECT_TRUE(object("transfers/t-m/chunk-2") == content.substr(2 * kMiB, kMiB));
  // Chunk 4 is the short last one, so its expected content is all that remains from 4 MiB on.
  EXPECT_TRUE(object("transfers/t-m/chunk-4") == content.substr(4 * kMiB));
  auto ready = requests_to("PATCH", "/api/transfers/t-m/status");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(body_of(ready.back())["status"], "ready");
}

// The receiver's side of a sealed chunk, written independently with python3-cryptography.
constexpr char kPythonOpener[] = R"PY(
import base64, sys, urllib.request
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
secret, eph, tid, frame, chunk, out = sys.argv[1:7]
urls = sys.argv[7:]
shared = X25519PrivateKey.from_private_bytes(base64.b64decode(secret)).exchange(
    X25519PublicKey.from_public_bytes(base64.b64decode(eph)))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=tid.encode(),
           info=b"tarnbeck-transfer-v1").derive(shared)
aes, fs, cs = AESGCM(key), int(frame), int(chunk)
per_chunk = -(-max(cs, 1) // fs)
plain = bytearray()
for k, url in enumerate(urls):
    blob = urllib.request.urlopen(url).read()
    c = k * per_chunk
    for at in range(0, len(blob), fs + 16):
        ad = c.to_bytes(8, "big")
        plain += aes.decrypt(b"\0\0\0\0" + ad, blob[at:at + fs + 16], ad)
        c += 1
open(out, "wb").write(plain)
)PY";

// Checks the wire format against a second implementation. With frames of 65,536 bytes, a chunk of
// 1,000,000 bytes needs 16 frames, so chunk 0 uses counters from 0 and chunk 1 from 16. The Python
// side works this out by itself; a different counter, nonce or frame layout in the backend makes
// its decryption fail.
TEST_F(R2BackendTest, SealedStreamingOpensWithTheReceiversSecret) {
  record_transfer("t-s");
  testkit::TempDir dir;
  auto keys = crypto::generate_endpoint_keys();
  std::string receiver_pub = crypto::x25519_public_key_text(keys);
  const std::string tid = "t-s";
  // The transfer id goes into the key derivation (the script uses it as the HKDF salt), so both
  // sides must be given the same id to reach the same key.
  auto sender_key = crypto::derive_transfer_key(receiver_pub, as_bytes(std::string_view(tid)));
  ASSERT_TRUE(sender_key);
  const std::uint32_t frame = 65536, chunk = 1000000;
  // No key journal is passed: the record of what this key has sealed lives in this backend alone,
  // which suits a key that is written to no journal.
  auto backend = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, frame,
                                       false, no_waits());
  ASSERT_TRUE(backend->streams_sealed());

  // Two source files; chunk 1 spans both, so one frame is made of two pieces.
  std::string a = random_bytes(1300000, 2), b = random_bytes(400000, 3);
  write_file(dir.path() / "a", a);
  write_file(dir.path() / "b", b);
  std::string all = a + b;
  ASSERT_TRUE(run_sync(backend->initiate(descriptor(tid, all.size(), chunk))));
  // Chunk 1 takes the last 300,000 bytes of "a" and all of "b". Its fifth frame covers the chunk's
  // bytes 262,144 to 327,679 and so holds the seam at 300,000.
  std::vector<std::vector<FileSegment>> plan = {
      {FileSegment{dir.path() / "a", 0, 1000000}},
      {FileSegment{dir.path() / "a", 1000000, 300000}, FileSegment{dir.path() / "b", 0, 400000}}};
  std::vector<std::string> urls;
  for (std::uint32_t k = 0; k < plan.size(); ++k) {
    std::uint64_t len = 0;
    for (auto& s : plan[k]) len += s.length;
    auto sent = run_sync(backend->send_streaming(tid, k, chunk, plan[k], len));
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, len);
    std::string key = "transfers/t-s/chunk-" + std::to_string(k);
    // Each frame adds a 16-byte tag: 1,000,000 bytes in 16 frames are stored as 1,000,256, and
    // 700,000 bytes in 11 frames as 700,176.
    EXPECT_EQ(object(key).size(), sealed_length(len, frame));
    urls.push_back(*cloud().presign("GET", key, 900s));
  }

  std::string secret = base64_encode(ByteSpan(keys.agreement_secret.bytes()));
  // The shell receives the script between single quotes, so kPythonOpener must not contain a
  // single quote itself. The arguments follow in the order in which the script unpacks sys.argv.
  std::string command = "python3 -c '" + std::string(kPythonOpener) + "' " + secret + " " +
                        sender_key->ephemeral_public + " " + tid + " " + std::to_string(frame) +
                        " " + std::to_string(chunk) + " " + (dir.path() / "opened").string();
  // Quoted, because the shell would act on an & in the query of a presigned URL. The order
  // matters: the script takes the position of a URL as the chunk index.
  for (auto& u : urls) command += " '" + u + "'";
  // A tag that does not verify raises an exception in Python, which ends it with a non-zero
  // status. The test needs python3 with the cryptography package on the machine.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream opened(dir.path() / "opened", std::ios::binary);
  std::string plain((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(plain == all) << plain.size() << " vs " << all.size();

  // Sending chunk 0 again with the same bytes is fine; with other bytes under the same
  // counters it is refused before anything is sealed.
  EXPECT_TRUE(run_sync(backend->send_streaming(tid, 0, chunk, plan[0], 1000000)));
  std::string changed = a;
  // One flipped bit keeps the length the same, so only the digest bound to the chunk can tell the
  // two contents apart.
  changed[10] ^= 1;
  write_file(dir.path() / "a", changed);
  auto reused = run_sync(backend->send_streaming(tid, 0, chunk, plan[0], 1000000));
  ASSERT_FALSE(reused);
  EXPECT_FALSE(reused.error().retryable);

  // A file that shrank mid-transfer fails the upload as retryable.
  write_file(dir.path() / "b", b.substr(0, 1000));
  // The plan still asks for 400,000 bytes of "b" while the file has 1,000. Unlike changed content
  // of full length, a chunk that cannot be read completely may be tried again.
  auto shrunk = run_sync(backend->send_streaming(tid, 1, chunk, plan[1], 700000));
  ASSERT_FALSE(shrunk);
  EXPECT_TRUE(shrunk.error().retryable);
}

// Every sealed chunk body the store received for |tid|, opened frame by frame: the digests of
// the plaintexts each counter sealed.
std::map<std::uint64_t, std::set<std::string>> plaintexts_by_counter(
    const std::vector<nlohmann::json>& puts, const crypto::Key32& key, std::uint32_t frame,
    std::uint32_t chunk) {
  // Built from the transfer key directly, so the bodies are opened without the backend or its
  // ledger taking part.
  crypto::SealingCipher cipher(key);
  std::map<std::uint64_t, std::set<std::string>> out;
  for (const auto& e : puts) {
    std::string path = e.value("path", "");
    // The 6 skips "chunk-"; the digits up to the query are the chunk index.
    std::size_t at = path.find("chunk-") + 6;
    std::uint64_t index = std::stoull(path.substr(at, path.find('?') - at));
    // The log can cut long bodies. A cut body would leave frames out of the check, so it counts as
    // a failure.
    EXPECT_FALSE(e.value("body_truncated", false));
    std::string body = e.value("body", "");
    if (e.value("body_encoding", "") == "base64") {
      auto raw = base64_decode(body);
      EXPECT_TRUE(raw);
      body.assign(raw->begin(), raw->end());
    }
    // The first counter of a chunk is its index times the frames per full chunk, even when the
    // chunk itself is shorter. With 262,144-byte chunks and 16,384-byte frames, chunk 2 starts at
    // 32.
    std::uint64_t counter = index * sealed_frames_per_chunk(chunk, frame);
    // The step is one frame plus its 16-byte tag. substr returns what is left for the shorter last
    // frame, and the counter moves on by one per frame.
    for (std::size_t off = 0; off < body.size(); off += frame + 16, ++counter) {
      std::string_view sealed = std::string_view(body).substr(off, frame + 16);
      // The counter is part of both the nonce and the associated data, so a frame that was sealed
      // under a different counter does not open here.
      auto opened = crypto::open_frame(cipher, as_bytes(sealed), counter);
      EXPECT_TRUE(opened) << "chunk " << index << " counter " << counter;
      // The set holds digests, so sending the same plaintext again under a counter adds nothing; a
      // second entry means that one nonce was used for two different contents.
      if (opened)
        out[counter].insert(blake3_hex(blake3(
            std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()))));
    }
  }
  return out;
}

// The source changes between attempts of one backend and between two runs (a second backend
// reading the key back from the journal): whatever was sealed, no counter of the key ever seals
// two different plaintexts.
TEST_F(R2BackendTest, ChangedSourceNeverSealsTwoPlaintextsUnderOneNonce) {
  const std::string tid = "t-n";
  record_transfer(tid);
  testkit::TempDir dir;
  auto keys = crypto::generate_endpoint_keys();
  auto sender_key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys),
                                                as_bytes(std::string_view(tid)));
  ASSERT_TRUE(sender_key);
  const auto journal = dir.path() / "pending-r2-sealing-keys" / "t-n.json";
  // The journal has to exist before the backend is created, so its directory is made here.
  std::filesystem::create_directories(journal.parent_path());
  // The journal as the key's owner writes it before the send starts.
  nlohmann::ordered_json record = {
      {"schemaVersion", 1},
      {"transferId", tid},
      {"targetEndpointId", "ep-r"},
      {"receiverX25519PublicKey", crypto::x25519_public_key_text(keys)},
      {"frameSize", 1048576},
      {"sourceFingerprint", nullptr},
      {"chunkSize", nullptr},
      {"fileKeyHex", hex_encode(ByteSpan(sender_key->key))},
      {"ephemeralPubB64", sender_key->ephemeral_public}};
  { std::ofstream(journal) << record.dump(2); }

  // 16 frames a chunk: more than the body pipe holds, so a failed upload stops the sealing
  // part-way through the chunk.
  const std::uint32_t frame = 16384, chunk = 262144;
  const auto file = dir.path() / "f.bin";
  // 781,432 bytes make three chunks; the last one holds 257,144 bytes, which still needs 16
  // frames.
  std::string content = random_bytes(3 * chunk - 5000, 11);
  write_file(file, content);
  auto segments = [&](std::uint32_t k) {
    // The minimum shortens the last chunk to what the content still has after its start.
    std::uint64_t len = std::min<std::uint64_t>(chunk, content.size() - std::size_t{k} * chunk);
    return std::vector<FileSegment>{FileSegment{file, std::uint64_t{k} * chunk, len}};
  };
  auto send = [&](R2Backend& backend, std::uint32_t k) {
    auto pieces = segments(k);
    return run_sync(backend.send_streaming(tid, k, chunk, pieces, pieces[0].length));
  };
  // Flips one bit at offset 100 of chunk |k|, which lies in its first frame, and rewrites the
  // file. A second call for the same chunk would restore the old bytes, so the test calls it once
  // per chunk.
  auto change = [&](std::uint32_t k) {
    content[std::size_t{k} * chunk + 100] ^= 1;
    write_file(file, content);
  };

  // The flag beside the journal path is true for this first use of the key and false for the
  // backend that takes the key up again after the restart below.
  auto first = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, frame,
                                     true, no_waits(), SealKeyJournal{journal, true});
  ASSERT_TRUE(run_sync(first->initiate(descriptor(tid, content.size(), chunk))));
  ASSERT_TRUE(send(*first, 0));

  // Chunk 1 reaches the store, which answers 500; the file changes before the retry.
  ASSERT_TRUE(cloud().script("PUT", "/objects/transfers/t-n/chunk-1",
                             nlohmann::json::array({{{"status", 500}}})));
  // The store has received ciphertext of chunk 1 although it answered 500, so counters from 16 on
  // count as used whatever the outcome of the upload.
  auto failed = send(*first, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().retryable);
  change(1);
  // The failed attempt left its binding behind. The new digest does not match it, and no later
  // attempt could change that, so the failure is permanent.
  auto retried = send(*first, 1);
  ASSERT_FALSE(retried);
  EXPECT_FALSE(retried.error().retryable) << retried.error().text;
  EXPECT_EQ(retried.error().text,
            "Chunk 1 changed since it was first sealed; refusing to seal it again under the same "
            "nonces");

  // Chunk 2's upload fails before the sealer is through the chunk; then the file changes.
  first->replace_prepared_chunk_urls({{2, "http://127.0.0.1:9/objects/transfers/t-n/chunk-2"}});
  // Nothing listens at the prepared URL, so no byte of chunk 2 reaches the store. The chunk is
  // bound all the same, because binding comes before sealing, and the changed bytes are refused
  // below.
  auto cut = send(*first, 2);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().retryable);
  change(2);
  auto after_cut = send(*first, 2);
  ASSERT_FALSE(after_cut);
  EXPECT_FALSE(after_cut.error().retryable) << after_cut.error().text;

  // A restart: a new backend reads the key back from the journal. Chunk 0 unchanged may go
  // again; changed, it may not.
  first.reset();
  // The first backend took its own memory with it, so whatever this one knows about sealed chunks
  // it has read from the journal.
  auto second = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, frame,
                                      true, no_waits(), SealKeyJournal{journal, false});
  ASSERT_TRUE(run_sync(second->initiate(descriptor(tid, content.size(), chunk))));
  // One byte more than the chunk size would run into chunk 1's first counter.
  auto longer = segments(0);
  // 16 frames of 16,384 bytes hold exactly 262,144 bytes. One more byte needs a 17th frame,
  // counter 16, which belongs to the first frame of chunk 1.
  longer[0].length = chunk + 1;
  auto too_long = run_sync(second->send_streaming(tid, 0, chunk, longer, chunk + 1));
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().retryable) << too_long.error().text;
  // The refused longer send has not disturbed the binding of chunk 0: its original bytes still go
  // through.
  ASSERT_TRUE(send(*second, 0));
  change(0);
  auto restarted = send(*second, 0);
  ASSERT_FALSE(restarted);
  EXPECT_FALSE(restarted.error().retryable) << restarted.error().text;
  // Both chunks were changed while the first backend was alive. Chunk 2 is refused as well
  // although none of its bytes arrived, which shows that the journal records the binding and not
  // the success of the upload.
  for (std::uint32_t k : {1u, 2u}) {
    auto again = send(*second, k);
    ASSERT_FALSE(again) << k;
    EXPECT_FALSE(again.error().retryable) << again.error().text;
  }

  auto puts = requests_to("PUT", "/objects/transfers/t-n/chunk-");
  // At least chunk 0 from both backends and chunk 1 with the 500 answer must be in the log;
  // otherwise the loop below would have too little to compare.
  ASSERT_GE(puts.size(), 3u);
  auto sealed = plaintexts_by_counter(puts, sender_key->key, frame, chunk);
  ASSERT_FALSE(sealed.empty());
  for (const auto& [counter, plaintexts] : sealed) {
    EXPECT_EQ(plaintexts.size(), 1u)
        << "counter " << counter << " sealed " << plaintexts.size() << " different plaintexts";
  }
}

// The source changes after the chunk was bound and before it is sealed: the frames from the
// change on are never sealed, so putting the old bytes back later cannot reuse their counters.
TEST_F(R2BackendTest, SourceChangedWhileSealingStopsBeforeTheChangedFrame) {
  const std::string tid = "t-w";
  record_transfer(tid);
  testkit::TempDir dir;
  auto keys = crypto::generate_endpoint_keys();
  auto sender_key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys),
                                                as_bytes(std::string_view(tid)));
  ASSERT_TRUE(sender_key);
  const std::uint32_t frame = 16384, chunk = 262144;
  const auto file = dir.path() / "f.bin";
  const std::string original = random_bytes(chunk, 12);
  std::string changed = original;
  // The changed byte is at 5 * 16,384 + 7 = 81,927, inside frame 5, so frames 0 to 4 are the same
  // in both versions.
  changed[5 * frame + 7] ^= 1;
  write_file(file, original);

  auto options = no_waits();
  int binds = 0;
  options.after_bind_for_testing = [&](std::uint32_t) {
    // Only the first binding swaps the file. The second attempt binds again and must find the
    // original bytes in place.
    if (binds++ == 0) write_file(file, changed);
  };
  auto backend = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, frame,
                                       false, options);
  ASSERT_TRUE(run_sync(backend->initiate(descriptor(tid, chunk, chunk))));
  std::vector<FileSegment> pieces{FileSegment{file, 0, chunk}};
  // The digest was bound to the original, then frame 5 no longer matched. The failure is
  // retryable, since the bound bytes may be back at the next attempt, as they are below.
  auto cut = run_sync(backend->send_streaming(tid, 0, chunk, pieces, chunk));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().retryable);

  write_file(file, original);
  auto again = run_sync(backend->send_streaming(tid, 0, chunk, pieces, chunk));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(object("transfers/t-w/chunk-0").size() == sealed_length(chunk, frame));

  auto sealed = plaintexts_by_counter(requests_to("PUT", "/objects/transfers/t-w/chunk-"),
                                      sender_key->key, frame, chunk);
  // 262,144 bytes in frames of 16,384 use counters 0 to 15, so all 16 were sealed and none beyond
  // them. Had the first attempt sent frame 5 with the changed byte, counter 5 would hold two
  // digests.
  ASSERT_EQ(sealed.size(), 16u);
  for (const auto& [counter, plaintexts] : sealed) {
    EXPECT_EQ(plaintexts.size(), 1u) << "counter " << counter;
  }
}

// An attempt that fails while it reads the chunk (the file shorter than listed) has used up
// the chunk's prepared URL all the same: the retry presigns afresh instead of going back to it.
TEST_F(R2BackendTest, FailedReadUsesUpThePreparedUrl) {
  const std::string tid = "t-p";
  record_transfer(tid);
  testkit::TempDir dir;
  auto keys = crypto::generate_endpoint_keys();
  auto sender_key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys),
                                                as_bytes(std::string_view(tid)));
  ASSERT_TRUE(sender_key);
  const std::uint32_t frame = 16384, chunk = 65536;
  const auto file = dir.path() / "f.bin";
  const std::string content = random_bytes(chunk, 13);
  // Only half of the listed 65,536 bytes exist, so reading the chunk fails before there is
  // anything to upload.
  write_file(file, content.substr(0, chunk / 2));
  auto backend = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, frame,
                                       false, no_waits());
  ASSERT_TRUE(run_sync(backend->initiate(descriptor(tid, chunk, chunk))));
  // Nothing answers there: an upload to it cannot succeed.
  backend->replace_prepared_chunk_urls({{0, "http://127.0.0.1:9/objects/transfers/t-p/chunk-0"}});
  std::vector<FileSegment> pieces{FileSegment{file, 0, chunk}};
  auto short_read = run_sync(backend->send_streaming(tid, 0, chunk, pieces, chunk));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().retryable) << short_read.error().text;
  // Reported as a source that fails under the upload is.
  EXPECT_EQ(short_read.error().text,
            "TarnBeck transfer network error: error sending request body: short read on " +
                file.string() + ": file changed mid-transfer");

  write_file(file, content);
  // Success proves that a new URL was requested: nothing answers at the prepared address, so going
  // back to it would have failed.
  auto again = run_sync(backend->send_streaming(tid, 0, chunk, pieces, chunk));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(object("transfers/t-p/chunk-0").size(), sealed_length(chunk, frame));
}

// A presign answer without any URL: a plain chunk upload may ask again, while the sealed
// upload checks the answer against the one chunk it asked for and gives up.
TEST_F(R2BackendTest, PresignAnswerWithoutUrls) {
  const std::string tid = "t-e";
  record_transfer(tid);
  // Queues one answer that reports success but lists no URLs. It must be called right before the
  // request it is meant for, since the next presign uses it up.
  auto empty_answer = [this] {
    ASSERT_TRUE(cloud().script(
        "POST", "/api/storage/r2/presign-upload",
        nlohmann::json::array(
            {{{"status", 200},
              {"json", {{"success", true}, {"data", {{"urls", nlohmann::json::array()}}}}}}})));
  };
  auto plain = R2Backend::create(api_, no_waits());
  empty_answer();
  // Here the missing URL is reported before the answer is checked against the request, which
  // leaves the failure retryable.
  auto retried = run_sync(plain->send_chunk(tid, 0, SharedBytes(Bytes(10, 1)), "x"));
  ASSERT_FALSE(retried);
  EXPECT_TRUE(retried.error().retryable);
  EXPECT_EQ(retried.error().text, "No presigned URL returned");

  auto keys = crypto::generate_endpoint_keys();
  auto sender_key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys),
                                                as_bytes(std::string_view(tid)));
  ASSERT_TRUE(sender_key);
  auto sealed = R2Backend::new_sealed(api_, sender_key->key, sender_key->ephemeral_public, 65536,
                                      false, no_waits());
  empty_answer();
  // No segments are needed, as the call ends at the presign answer. The same empty list now fails
  // the count check, 0 of 1, and that failure is permanent.
  auto refused = run_sync(sealed->send_streaming(tid, 0, 65536, {}, 0));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(refused.error().text, "Upload presign response returned 0/1 requested URLs");
}

// A presign the cloud refuses with an error envelope fails with the cloud's reason, as a
// retryable failure; the next honest answer is used.
TEST_F(R2BackendTest, RefusedPresignsCarryTheCloudsReason) {
  const std::string tid = "t-r";
  record_transfer(tid);
  auto backend = R2Backend::create(api_, no_waits());
  const SharedBytes data(Bytes(10, 1));
  const std::string manifest = R"([{"path":"f.bin","size":10}])";
  // |run| performs one step and returns nothing on success, otherwise the failure text and whether
  // it is retryable. That lets the loop treat steps with different result types alike.
  struct Row {
    std::string step;
    std::function<std::optional<std::pair<std::string, bool>>()> run;  // text, retryable
    std::string refused;
  };
  const auto chunk_outcome = [](const auto& r) -> std::optional<std::pair<std::string, bool>> {
    if (r) return std::nullopt;
    return std::pair(r.error().text, r.error().retryable);
  };
  const std::vector<Row> rows = {
      {"send_chunk",
       [&] { return chunk_outcome(run_sync(backend->send_chunk(tid, 0, data, "x"))); },
       "Failed to get presigned URL: transfer is closed"},
      {"prepare_chunk_urls",
       [&] { return chunk_outcome(run_sync(backend->prepare_chunk_urls(tid, {0}))); },
       "Failed to batch presign uploads: transfer is closed"},
      {"upload_manifest",
       [&]() -> std::optional<std::pair<std::string, bool>> {
         auto r = run_sync(backend->upload_manifest(tid, manifest, 10, 1, 65536, std::nullopt));
         if (r) return std::nullopt;
         // upload_manifest returns a plain Result whose error is read here for its message only;
         // true is filled in so that the common check of the loop passes for this row.
         return std::pair(r.error().message, true);
       },
       "Manifest presign failed: transfer is closed"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(cloud().script(
        "POST", "/api/storage/r2/presign-upload",
        nlohmann::json::array(
            {{{"status", 400}, {"json", {{"success", false}, {"error", "transfer is closed"}}}}})));
    // Each row has its own scripted refusal, consumed by this first run. Status 400 does not make
    // the failure permanent here: it stays retryable and carries the reason from the envelope.
    auto refused = row.run();
    ASSERT_TRUE(refused) << row.step;
    EXPECT_EQ(refused->first, row.refused) << row.step;
    EXPECT_TRUE(refused->second) << row.step;
    // The same step again, now with the script used up: an empty result means that it succeeded
    // and that the refusal left nothing behind in the backend.
    EXPECT_EQ(row.run(), std::nullopt) << row.step;
  }
}

TEST(R2BackendRulesTest, PresignAnswerValidation) {
  auto url = [](std::uint32_t i, std::string u = "u") { return cloud::BatchPresignUrl{i, u}; };
  // An empty |error| marks a row that must be accepted. The count check only catches answers that
  // are too short: three URLs for two chunks fail because of the unrequested chunk 9, and two for
  // one chunk because of the duplicate.
  struct Case {
    std::vector<std::uint32_t> requested;
    std::vector<cloud::BatchPresignUrl> answer;
    std::string error;
  } cases[] = {
      {{3, 3}, {url(3)}, "Duplicate chunk index in upload presign request"},
      {{1, 2}, {url(1)}, "Upload presign response returned 1/2 requested URLs"},
      {{1, 2}, {url(1), url(2), url(9)}, "Upload presign response returned unrequested chunk 9"},
      {{1}, {url(1, "")}, "Upload presign response returned an empty URL for chunk 1"},
      {{1}, {url(1), url(1)}, "Upload presign response returned duplicate chunk 1"},
      {{}, {}, ""},
      {{5, 6}, {url(6, "b"), url(5, "a")}, ""},
  };
  for (auto& c : cases) {
    auto r = validate_upload_presign_answer(c.requested, c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      // Together with the checks on index and duplicates, equal sizes mean one URL per requested
      // chunk. The last row answers in a different order than it was asked, which is allowed.
      EXPECT_EQ(r->size(), c.requested.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// A failure before the store answers is "unreachable" when no connection came up or something
// timed out, the operating system's own time-out of a read or send included; any other failure
// keeps its text, without the presigned URL.
TEST(R2BackendRulesTest, TransportFailureTexts) {
  const std::string unreachable = "[code:relay_unreachable] Unable to reach the TarnBeck transfer";
  // |os_error| matters for the body and request kinds: the system's time-out code turns them into
  // "unreachable", while a reset connection keeps its own text.
  struct Case {
    cloud::HttpErrorKind kind;
    int os_error;
    bool unreachable;
  } cases[] = {
      {cloud::HttpErrorKind::kConnect, 0, true},
      {cloud::HttpErrorKind::kTimeout, 0, true},
      {cloud::HttpErrorKind::kBody, static_cast<int>(std::errc::timed_out), true},
      {cloud::HttpErrorKind::kRequest, static_cast<int>(std::errc::timed_out), true},
      {cloud::HttpErrorKind::kBody, static_cast<int>(std::errc::connection_reset), false},
      {cloud::HttpErrorKind::kOther, 0, false},
  };
  for (const auto& c : cases) {
    cloud::HttpError error;
    error.kind = c.kind;
    error.os_error = c.os_error;
    error.message = "Failure when receiving data from the peer";
    // The URL sits in a nested cause and not in the message, so the removal has to cover the
    // causes as well.
    error.causes = {"reading https://store.example/x?X-Amz-Signature=secret"};
    const ChunkError got = relay_unreachable_error(error);
    EXPECT_TRUE(got.retryable);
    if (c.unreachable) {
      EXPECT_TRUE(got.text.starts_with(unreachable)) << got.text;
      // The fixed length shows that the unreachable text is the same for each kind and has no
      // detail of the error appended.
      EXPECT_EQ(got.text.size(), 178u);
    } else {
      EXPECT_TRUE(got.text.starts_with("TarnBeck transfer network error: Failure when receiving"))
          << got.text;
      EXPECT_EQ(got.text.find("secret"), std::string::npos) << got.text;
    }
  }
}

// 5000 MiB is 5,242,880,000 bytes, more than 32 bits hold, so it saturates. 99999999999 does not
// fit into 32 bits even as a count of MiB and falls back to the default, as do a sign of minus, a
// fraction and a leading space.
TEST(R2BackendRulesTest, ChunkSizeSettings) {
  struct Case {
    const char* value;
    std::uint32_t expected;
  } cases[] = {{"8", 8 * kMiB},   {"+8", 8 * kMiB},      {"0", 16 * kMiB},
               {"", 16 * kMiB},   {"-8", 16 * kMiB},     {"8.5", 16 * kMiB},
               {" 8", 16 * kMiB}, {"5000", 4294967295u}, {"99999999999", 16 * kMiB}};
  for (auto& c : cases) {
    ::setenv("TARNBECK_R2_BASE_CHUNK_MB", c.value, 1);
    EXPECT_EQ(env_chunk_mib("TARNBECK_R2_BASE_CHUNK_MB", 16 * kMiB), c.expected) << c.value;
  }
  ::unsetenv("TARNBECK_R2_BASE_CHUNK_MB");
  // Created after the variable has been removed, so the defaults apply. Choosing a chunk size
  // sends no request, so the address does not matter.
  auto backend = R2Backend::create(cloud::new_api_client("http://127.0.0.1:9"));
  EXPECT_EQ(backend->default_chunk_size(), 16 * kMiB);
  // At exactly 2 GiB the base of 16 MiB still applies and lifts the requested 4 MiB. One byte more
  // selects 32 MiB, even against a request for 64 MiB, while a small file keeps the 64 MiB it
  // asked for.
  EXPECT_EQ(backend->chunk_size_for(2147483648ull, 4 * kMiB), 16 * kMiB);
  EXPECT_EQ(backend->chunk_size_for(2147483649ull, 64 * kMiB), 32 * kMiB);
  EXPECT_EQ(backend->chunk_size_for(10, 64 * kMiB), 64 * kMiB);
}

TEST(R2BackendRulesTest, WrappedManifestAndStreamArithmetic) {
  // The spaces around the list vanish because the manifest text is parsed and written anew, not
  // pasted in.
  auto plain = build_wrapped_manifest(std::nullopt, " [] ", 0, 0, 4, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            R"({"chunk_size":4,"files":[],"format":"bundle","total_chunks":0,"total_size":0})");
  // The cipher and the ledger stay null: of the sealing data, only the ephemeral public key and
  // the frame size go into the manifest.
  R2Sealing sealing;
  sealing.ephemeral_pub = "E";
  sealing.frame_size = 65536;
  // The entry is given with "size" before "path" and comes out with its keys sorted, so the byte
  // order also applies inside the embedded list.
  auto sealed = build_wrapped_manifest(sealing, R"([{"size":1,"path":"p"}])", 1, 1, 4, "c");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      *sealed,
      R"({"checksum":"c","chunk_size":4,"encryption":{"ephemeral_pub":"E","frame_size":65536},"files":[{"path":"p","size":1}],"format":"bundle","total_chunks":1,"total_size":1})");
  auto broken = build_wrapped_manifest(std::nullopt, "[", 0, 0, 4, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Invalid manifest JSON: "));
  // A checksum text that is not UTF-8 cannot be written as JSON: a failure, not a throw.
  auto unwritable = build_wrapped_manifest(std::nullopt, "[]", 0, 0, 4, std::string("\xff"));
  // The byte 0xFF cannot occur in UTF-8 text, which makes the JSON writer fail.
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message.starts_with("Failed to serialize wrapped manifest: "))
      << unwritable.error().message;

  // 100,000 bytes need two frames and gain 32 bytes of tags. 131,072 bytes fill two frames exactly
  // and must not gain a third, and an empty chunk has no frame and no tag.
  EXPECT_EQ(sealed_length(100000, 65536), 100032u);
  EXPECT_EQ(sealed_length(131072, 65536), 131104u);
  EXPECT_EQ(sealed_length(0, 65536), 0u);
  // First counters of later chunks: 16 MiB in frames of 1 MiB gives 16 per chunk, so chunk 3
  // starts at 48. 1,000,000 bytes in frames of 65,536 round up to 16, so chunk 2 starts at 32.
  EXPECT_EQ(3 * sealed_frames_per_chunk(16777216, 1048576), 48u);
  EXPECT_EQ(2 * sealed_frames_per_chunk(1000000, 65536), 32u);
}

// The logged upload rate comes from the time the upload took, not from its whole milliseconds.
TEST(R2BackendRulesTest, UploadRateFromTheElapsedTime) {
  using std::chrono::microseconds;
  // Whole milliseconds would spoil the first two rows: 400 us would count as 0 ms, and 2,500 us as
  // 2 ms would give 500 MiB per second instead of 400.
  const struct {
    std::uint64_t bytes;
    std::chrono::steady_clock::duration elapsed;
    double mib_per_s;
  } cases[] = {
      {1048576, microseconds(400), 2500.0},  // under a millisecond
      {1048576, microseconds(2500), 400.0},  // between two whole milliseconds
      {16777216, microseconds(1000000), 16.0},
      {0, microseconds(3), 0.0},
  };
  for (const auto& c : cases) {
    // The rates are floating-point quotients, so they are compared within a small tolerance and
    // not for equality.
    EXPECT_NEAR(upload_rate_mib_per_s(c.bytes, c.elapsed), c.mib_per_s, 1e-6)
        << c.bytes << " bytes in " << std::chrono::duration_cast<microseconds>(c.elapsed).count()
        << " us";
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
