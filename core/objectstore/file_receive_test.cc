// r2_receive_file end to end: objects written by the real object-store backend into the cloud
// stand-in's signed store, fetched with the real HTTP client, faults injected by the stand-in.
#include "core/objectstore/file_receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/base/base64.h"
#include "core/base/blake3_hasher.h"
#include "core/cloud/test_support.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/key_agreement.h"
#include "core/objectstore/test_support.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/private_mount.h"

namespace tarnbeck::objectstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::testing::StandInTest;
using testkit::run_sync;

constexpr std::uint32_t kMiB = 1048576;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string b3(std::string_view data) { return blake3_hex(blake3(data)); }

std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

class ObjectStoreReceiveTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    auto http = cloud::HttpClient::create({});
    ASSERT_TRUE(http);
    http_ = *http;
    pool_ = std::make_shared<BlockingPool>(2, 16);
  }

  void record(const std::string& tid) {
    auto r = cloud().request("POST", "/api/transfers/p2p/record",
                             nlohmann::json{{"transferId", tid}, {"fileName", "f.bin"}}.dump());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void set_status(const std::string& tid, nlohmann::json body) {
    auto r = cloud().request("PATCH", "/api/transfers/" + tid + "/status", body.dump());
    ASSERT_TRUE(r);
  }

  transfer::R2Backend::Options no_waits() {
    transfer::R2Backend::Options o;
    o.jitter = [](config::Nanos) { return config::Nanos(0); };
    return o;
  }
  transfer::TransferDescriptor descriptor(const std::string& tid, std::uint64_t size,
                                          std::uint32_t chunk) {
    transfer::TransferDescriptor d;
    d.transfer_id = tid;
    d.file_name = "f.bin";
    d.file_size = size;
    d.chunk_size = chunk;
    d.total_chunks = size == 0 ? 1 : static_cast<std::uint32_t>((size + chunk - 1) / chunk);
    return d;
  }
  std::string entries(std::uint64_t size) {
    return R"([{"path":"f.bin","size":)" + std::to_string(size) + "}]";
  }

  // Sends |content| as a plain object-store transfer. |skip|: chunks left out; |finish|: the
  // final manifest and the "ready" status with the checksum.
  void send_plain(const std::string& tid, const std::string& content, std::uint32_t chunk,
                  std::set<std::uint32_t> skip = {}, bool finish = true) {
    auto backend = transfer::R2Backend::create(api_, no_waits());
    auto d = descriptor(tid, content.size(), chunk);
    ASSERT_TRUE(run_sync(backend->initiate(d)));
    ASSERT_TRUE(run_sync(backend->upload_early_manifest(tid, entries(content.size()),
                                                        content.size(), d.total_chunks, chunk)));
    for (std::uint32_t i = 0; i < d.total_chunks; ++i) {
      if (skip.contains(i)) continue;
      std::string piece = content.substr(std::size_t{i} * chunk, chunk);
      auto sent = run_sync(backend->send_chunk(
          tid, i, transfer::SharedBytes(Bytes(piece.begin(), piece.end())), std::string(64, 'a')));
      ASSERT_TRUE(sent) << sent.error().text;
    }
    if (!finish) return;
    ASSERT_TRUE(run_sync(backend->upload_manifest(tid, entries(content.size()), content.size(),
                                                  d.total_chunks, chunk, b3(content))));
    ASSERT_TRUE(run_sync(backend->complete(tid, b3(content))));
  }

  // The same sealed for this endpoint's key, streamed from a source file.
  void send_sealed(const std::string& tid, const std::string& content, std::uint32_t chunk,
                   std::uint32_t frame) {
    const fs::path src = src_dir_ / (tid + ".src");
    std::ofstream(src, std::ios::binary) << content;
    auto key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys_),
                                           as_bytes(std::string_view(tid)));
    ASSERT_TRUE(key);
    auto backend = transfer::R2Backend::new_sealed(api_, key->key, key->ephemeral_public, frame,
                                                   false, no_waits());
    auto d = descriptor(tid, content.size(), chunk);
    ASSERT_TRUE(run_sync(backend->initiate(d)));
    for (std::uint32_t k = 0; k < d.total_chunks; ++k) {
      const std::uint64_t off = std::uint64_t{k} * chunk;
      const std::uint64_t len = std::min<std::uint64_t>(chunk, content.size() - off);
      std::vector<transfer::FileSegment> seg{transfer::FileSegment{src, off, len}};
      auto sent = run_sync(backend->send_streaming(tid, k, chunk, seg, len));
      ASSERT_TRUE(sent) << sent.error().text;
    }
    ASSERT_TRUE(run_sync(backend->upload_manifest(tid, entries(content.size()), content.size(),
                                                  d.total_chunks, chunk, b3(content))));
    ASSERT_TRUE(run_sync(backend->complete(tid, b3(content))));
  }

  R2ReceiveContext context(std::map<std::string, std::string, std::less<>> env = {}) {
    crypto::Key32 secret = keys_.agreement_secret.bytes();
    auto lookup = config::env_from_map(std::move(env));
    return R2ReceiveContext{api_,
                            http_,
                            secret,
                            false,
                            testing::manual_receive_timing(timing_),
                            lookup,
                            InflightInputs{lookup, 8ULL << 30},
                            pool_};
  }

  FileReceiveOutcome receive(const R2ReceiveContext& ctx, const std::string& tid,
                             const fs::path& dest, std::uint64_t size, std::uint32_t chunk) {
    FileReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.file_name = dest.filename().string();
    in.file_size = size;
    in.chunk_size = chunk;
    in.total_chunks = size == 0 ? 1 : static_cast<std::uint32_t>((size + chunk - 1) / chunk);
    bool finished = false;
    in.on_finished = [&finished] { finished = true; };
    FileReceiveOutcome out = run_sync(r2_receive_file(ctx, std::move(in)));
    EXPECT_TRUE(finished);
    return out;
  }

  std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view part) {
    std::vector<nlohmann::json> out;
    for (auto& e : requests()) {
      if (e.value("method", "") == method && e.value("path", "").find(part) != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::vector<std::string> statuses_sent(const std::string& tid) {
    std::vector<std::string> out;
    for (auto& e : requests_to("PATCH", "/api/transfers/" + tid + "/status")) {
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.contains("status")) out.push_back(body["status"]);
    }
    return out;
  }
  // The failure report's body, or null.
  nlohmann::json failure_report(const std::string& tid) {
    for (auto& e : requests_to("PATCH", "/api/transfers/" + tid + "/status")) {
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("status", "") == "failed") return body;
    }
    return nullptr;
  }
  fs::path temp_of(const fs::path& dest, const std::string& tid) {
    return dest.parent_path() / ("." + tid + "." + dest.filename().string() + ".tmp");
  }
  fs::path sidecar_of(const fs::path& dest, const std::string& tid) {
    return dest.parent_path() / ("." + tid + "." + dest.filename().string() + ".progress");
  }

  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  crypto::EndpointKeys keys_ = crypto::generate_endpoint_keys();
  std::shared_ptr<cloud::HttpClient> http_;
  std::shared_ptr<BlockingPool> pool_;
  testing::ManualTiming timing_;
  testkit::TempDir src_dir_;
  testkit::TempDir dest_dir_;
};

constexpr char kLogFilter[] = "tarnbeck_core=debug";

// The acceptance cases run over both object stores: the stand-in's own signed store, and s3rver
// on loopback behind SigV4 URLs that the stand-in presigns. Faults are only injected on the
// stand-in's store (s3rver cannot), so those cases stay in ObjectStoreReceiveTest.
enum class Store { kStandIn, kS3rver };

std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kS3rver ? "s3rver" : "stand_in";
}

class ObjectStoreReceiveOverStoresTest : public ObjectStoreReceiveTest,
                                         public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    ObjectStoreReceiveTest::SetUp();
    if (HasFatalFailure()) return;
    use_store();
  }

  // Chooses the store under test again: a reset of the stand-in goes back to its own store.
  void use_store() {
    if (GetParam() != Store::kS3rver) return;
    auto r = cloud().request("POST", "/_control/s3rver", R"({"enabled":true})");
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->status == 503) GTEST_SKIP() << "s3rver cannot run here: " << r->body;
    ASSERT_EQ(r->status, 200) << r->body;
  }
  void reset_cloud() {
    ASSERT_TRUE(cloud().reset());
    use_store();
  }

  // The chunk indices the receiver asked the cloud to presign since journal entry |from|.
  std::vector<std::uint32_t> presigned_chunks(std::size_t from = 0) {
    std::vector<std::uint32_t> out;
    auto all = requests_to("POST", "/api/storage/r2/presign-download");
    for (std::size_t i = from; i < all.size(); ++i) {
      auto body = nlohmann::json::parse(all[i].value("body", "{}"), nullptr, false);
      if (!body.is_object() || !body.contains("indices")) continue;
      for (auto& v : body["indices"]) out.push_back(v.get<std::uint32_t>());
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreReceiveOverStoresTest,
                         ::testing::Values(Store::kStandIn, Store::kS3rver), store_name);

TEST_P(ObjectStoreReceiveOverStoresTest, FortyMebibytesArriveSealedAndPlain) {
  const std::string content = random_bytes(40 * kMiB, 1);
  for (bool sealed : {false, true}) {
    reset_cloud();
    testkit::LogCapture log(kLogFilter);
    const std::string tid = sealed ? "t-sealed" : "t-plain";
    record(tid);
    if (sealed) {
      send_sealed(tid, content, 16 * kMiB, 65536);
    } else {
      send_plain(tid, content, 16 * kMiB);
    }
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 16 * kMiB), FileReceiveOutcome::kCompleted);
    EXPECT_EQ(b3(read(dest)), b3(content)) << tid;
    EXPECT_EQ(log.matching("[R2] Transfer " + tid + " download complete").size(), 1u);
    // One window of 3 chunks.
    EXPECT_EQ(log.matching("[R2Receiver] Presigned 3 URLs in ").size(), 1u);
    EXPECT_EQ(statuses_sent(tid).back(), "completed");
    EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
    EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
    // With s3rver, no object went through the stand-in.
    if (GetParam() == Store::kS3rver) {
      EXPECT_TRUE(requests_to("GET", "/objects/").empty());
    }
    // No presigned query reached a log line.
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
  }
}

TEST_P(ObjectStoreReceiveOverStoresTest, InterruptedReceiveResumesWithTheMissingChunksOnly) {
  const std::string tid = "t-resume";
  const std::string content = random_bytes(3 * 65536 + 100, 2);
  record(tid);
  send_plain(tid, content, 65536, {2}, false);
  set_status(tid, {{"status", "interrupted"}, {"completedChunks", 3}});
  const fs::path dest = dest_dir_ / "r.bin";
  auto ctx = context({{"TARNBECK_R2_INTERRUPTED_RESUME_SECS", "5"}});
  {
    testkit::LogCapture log(kLogFilter);
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(log.matching("[R2] Transfer t-resume interrupted; leaving it resumable").size(), 1u);
  }
  EXPECT_TRUE(failure_report(tid).is_null());
  EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
  ASSERT_TRUE(fs::exists(sidecar_of(dest, tid)));

  // The sender comes back and finishes; only chunk 2 is fetched again.
  reset_cloud();
  record(tid);
  send_plain(tid, content, 65536, {0, 1, 3}, true);
  testkit::LogCapture log(kLogFilter);
  auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kCompleted);
  EXPECT_EQ(log.matching("[R2Receiver] Found progress sidecar " + sidecar_of(dest, tid).string() +
                         ": 3/4 chunks, resuming from 2")
                .size(),
            1u);
  std::vector<std::string> fetched;
  auto all = requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i]["method"] == "GET" &&
        all[i]["path"].get<std::string>().find("/chunk-") != std::string::npos) {
      fetched.push_back(all[i]["path"]);
    }
  }
  // Only the stand-in's own store sees the downloads; both see what was presigned.
  if (GetParam() == Store::kStandIn) {
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_NE(fetched[0].find("/objects/transfers/t-resume/chunk-2?"), std::string::npos);
  }
  EXPECT_EQ(presigned_chunks(), std::vector<std::uint32_t>{2});
  EXPECT_TRUE(read(dest) == content);
}

TEST_F(ObjectStoreReceiveTest, ChunkAnswersAreRetriedWaitedForOrFatal) {
  struct Case {
    const char* name;
    nlohmann::json steps;
    FileReceiveOutcome outcome;
    const char* log_line;  // expected in the log, or ""
    const char* error;     // expected failure text, or ""
  };
  const std::string body = random_bytes(3 * 65536, 3);
  const Case cases[] = {
      {"503 twice",
       {{{"status", 503}}, {{"status", 503}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 retryable error (2/15), retrying: HTTP 503 Service Unavailable",
       ""},
      {"404 until uploaded",
       {{{"status", 404}}, {{"status", 404}}, {{"status", 404}}},
       FileReceiveOutcome::kCompleted,
       "",
       ""},
      {"cut body",
       {{{"drop_after", 1000}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 range resume accepted at byte 1000",
       ""},
      {"range not honoured",
       {{{"drop_after", 1000}},
        {{"status", 200},
         {"body_base64", base64_encode(std::string_view(body).substr(65536, 65536))}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 range resume at 1000 was not honored; restarting body from byte 0",
       ""},
      {"range at the wrong offset",
       {{{"drop_after", 1000}},
        {{"status", 206}, {"body", "x"}, {"headers", {{"Content-Range", "bytes 0-0/65536"}}}}},
       FileReceiveOutcome::kFailed,
       "",
       "R2 range response started at 0, expected 1000"},
      {"400",
       {{{"status", 400}}},
       FileReceiveOutcome::kFailed,
       "",
       "Chunk 1 download returned 400 Bad Request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    const std::string tid = "t-answers-" + std::to_string(n++);
    record(tid);
    send_plain(tid, body, 65536);
    ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", c.steps));
    if (std::string_view(c.name) == "404 until uploaded") {
      // While the chunk is missing the sender is still uploading; it is "ready" by the time
      // the receiver asks for the checksum.
      auto record = cloud().request("GET", "/api/transfers/" + tid);
      ASSERT_TRUE(record);
      auto uploading = nlohmann::json::parse(record->body);
      uploading["data"]["status"] = "uploading";
      ASSERT_TRUE(
          cloud().script("GET", "/api/transfers/" + tid, {{{"status", 200}, {"json", uploading}}}));
    }
    testkit::LogCapture log(kLogFilter);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, body.size(), 65536), c.outcome);
    if (c.log_line[0] != '\0') {
      EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    }
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      EXPECT_TRUE(read(dest) == body);
    } else {
      auto report = failure_report(tid);
      ASSERT_FALSE(report.is_null());
      EXPECT_EQ(report["errorMessage"], c.error);
      EXPECT_EQ(report["failurePhase"], "r2_receive_file");
      EXPECT_EQ(report["side"], "receiver");
      EXPECT_EQ(report["transport"], "r2");
      EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
  }
}

// A sleep that uploads once, on a thread of its own, the first time the receiver pauses for an
// object that is not in the store yet (the 100 ms not-ready pause), then sleeps on the manual
// clock.
struct UploadOnNotReady {
  testing::ManualTiming* timing = nullptr;
  std::function<void()> upload;
  std::atomic<bool> done{false};
};

boost::asio::awaitable<void> upload_then_sleep(UploadOnNotReady* hook,
                                               std::chrono::milliseconds d) {
  if (d == 100ms && !hook->done.exchange(true)) {
    std::thread uploader(hook->upload);
    uploader.join();
  }
  co_await testing::manual_sleep(hook->timing, d);
}

TEST_P(ObjectStoreReceiveOverStoresTest, ChunkMissingUntilUploadedIsWaitedFor) {
  const std::string tid = "t-late";
  const std::string content = random_bytes(3 * 65536, 10);
  record(tid);
  send_plain(tid, content, 65536, {1}, false);
  UploadOnNotReady hook;
  hook.timing = &timing_;
  hook.upload = [&] {
    auto backend = transfer::R2Backend::create(api_, no_waits());
    std::string piece = content.substr(65536, 65536);
    auto sent = run_sync(backend->send_chunk(
        tid, 1, transfer::SharedBytes(Bytes(piece.begin(), piece.end())), std::string(64, 'a')));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(run_sync(backend->upload_manifest(tid, entries(content.size()), content.size(), 3,
                                                  65536, b3(content))));
    EXPECT_TRUE(run_sync(backend->complete(tid, b3(content))));
  };
  auto ctx = context();
  UploadOnNotReady* h = &hook;
  ctx.timing.sleep = [h](std::chrono::milliseconds d) { return upload_then_sleep(h, d); };
  const fs::path dest = dest_dir_ / "late.bin";
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(hook.done);
  EXPECT_TRUE(read(dest) == content);
  EXPECT_EQ(statuses_sent(tid).back(), "completed");
}

TEST_P(ObjectStoreReceiveOverStoresTest, WrongChecksumKeepsTheOlderFile) {
  const std::string tid = "t-sum";
  const std::string content = random_bytes(100000, 4);
  record(tid);
  send_plain(tid, content, 65536);
  const std::string wrong(64, 'b');
  set_status(tid, {{"status", "ready"}, {"checksum", wrong}});
  const fs::path dest = dest_dir_ / "kept.bin";
  std::ofstream(dest) << "older";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(read(dest), "older");
  EXPECT_EQ(failure_report(tid)["errorMessage"],
            "Shuttle integrity check failed: expected " + wrong + ", got " + b3(content));
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
}

// A refused presign of the chunk URLs keeps the temporary file and the sidecar, whatever its
// text says; only a chunk's own error can be terminal for them.
TEST_F(ObjectStoreReceiveTest, RefusedChunkPresignKeepsTheFiles) {
  const std::string tid = "t-presign-refused";
  const std::string content = random_bytes(100000, 6);
  record(tid);
  send_plain(tid, content, 65536);
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/r2/presign-download",
      {{{"status", 200}, {"json", {{"success", false}, {"error", "Transfer was cancelled"}}}}}));
  const fs::path dest = dest_dir_ / "presign.bin";
  auto ctx = context({{"TARNBECK_R2_STREAMING_E2E", "0"}});
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid)["errorMessage"], "Batch presign failed: Transfer was cancelled");
  EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
  EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
  EXPECT_FALSE(fs::exists(dest));
}

// A file job of the receive that throws (opening and sizing the temporary file, writing a
// chunk, flushing, the checksum) fails the receive with its own text and keeps the older file.
TEST_F(ObjectStoreReceiveTest, FileJobThatThrowsFailsTheReceive) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  const struct {
    const char* label;
    const char* error;
  } cases[] = {
      {"temp file preparation task failed", "temp file preparation task failed: injected"},
      {"chunk write task failed", "chunk write task failed: injected"},
      {"temp file flush task failed", "temp file flush task failed: injected"},
      {"temp checksum", "hash join error: injected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "t-job-throws-" + std::to_string(n++);
    const std::string content = random_bytes(100000, 5);
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    std::ofstream(dest) << "older";
    const std::string label = c.label;
    set_blocking_job_fault_for_testing([label](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(read(dest), "older");
    EXPECT_EQ(failure_report(tid)["errorMessage"], c.error);
  }
}

TEST_P(ObjectStoreReceiveOverStoresTest, FlippedBitOfASealedObjectFailsDecryption) {
  const std::string tid = "t-flip";
  const std::string content = random_bytes(200000, 5);
  record(tid);
  send_sealed(tid, content, 65536, 16384);
  // The stored object is replaced by one with a bit flipped, in whichever store holds it.
  const std::string key = "transfers/" + tid + "/chunk-1";
  auto get = cloud().presign("GET", key, 900s);
  auto put = cloud().presign("PUT", key, 900s);
  ASSERT_TRUE(get && put);
  auto got = cloud().request("GET", *get);
  ASSERT_TRUE(got && got->status == 200);
  std::string stored = got->body;
  stored[20000] ^= 0x04;  // inside the second frame
  auto replaced = cloud().request("PUT", *put, stored);
  ASSERT_TRUE(replaced && replaced->status == 200);
  const fs::path dest = dest_dir_ / "flip.bin";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  // Chunk 1 starts at frame 4 (4 frames per chunk); its second frame is counter 5.
  EXPECT_EQ(failure_report(tid)["errorMessage"], "decrypt frame 5: Decryption failed");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
}

TEST_P(ObjectStoreReceiveOverStoresTest, SenderStopsBeforeTheChecksum) {
  struct Case {
    const char* name;
    std::optional<std::string> status;  // none: the sender never publishes
    std::string log_line;
  };
  const Case cases[] = {
      {"interrupted", "interrupted", "[R2] Transfer t-stop-0 interrupted; leaving it resumable"},
      {"checksum wait runs out", std::nullopt,
       "[R2Receiver] Keeping downloaded temp file after checksum wait timeout: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-stop-" + std::to_string(n++);
    const std::string content = random_bytes(70000, 6);
    record(tid);
    send_plain(tid, content, 65536, {}, false);
    if (c.status) set_status(tid, {{"status", *c.status}});
    testkit::LogCapture log(kLogFilter);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    EXPECT_TRUE(failure_report(tid).is_null());
    EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
    EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_P(ObjectStoreReceiveOverStoresTest, DirectoryAtTheDestinationIsAConflict) {
  const std::string tid = "t-dir";
  const std::string content = random_bytes(1000, 7);
  record(tid);
  send_plain(tid, content, 65536);
  const fs::path dest = dest_dir_ / "taken";
  fs::create_directories(dest / "inside");
  std::ofstream(dest / "inside" / "keep") << "k";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid)["errorMessage"],
            "[code:dest_name_conflict] A folder or file with the same name already exists at the "
            "destination, so \"taken\" couldn't be saved. Remove or rename it and try the "
            "transfer again.");
  EXPECT_EQ(read(dest / "inside" / "keep"), "k");
  EXPECT_TRUE(read(temp_of(dest, tid)) == content);
  EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
}

// A clock that moves on by a millisecond at every reading (so every body takes some time) and
// jumps when the test says so.
class TickingClock final : public Clock {
 public:
  SteadyTime steady_now() const override {
    return SteadyTime(std::chrono::hours(1)) + std::chrono::milliseconds(ticks_.fetch_add(1));
  }
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  void advance(std::chrono::milliseconds d) { ticks_.fetch_add(d.count()); }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

boost::asio::awaitable<void> ticking_sleep(TickingClock* clock, std::chrono::milliseconds d) {
  clock->advance(d);
  co_return;
}

TEST_F(ObjectStoreReceiveTest, StalledTailBodyIsRecoveredInStripes) {
  const std::string tid = "t-tail";
  const std::string content = random_bytes(4 * 65536, 9);
  record(tid);
  send_plain(tid, content, 65536);
  // The last chunk's body stops after 1000 bytes and would not go on for ten minutes.
  ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-3",
                             {{{"stall_after", 1000}, {"stall", 600}}}));
  TickingClock clock;
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  ctx.timing.clock = &clock;
  ctx.timing.sleep = [&clock](std::chrono::milliseconds d) { return ticking_sleep(&clock, d); };
  testkit::LogCapture log(kLogFilter);
  const fs::path dest = dest_dir_ / "tail.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] { outcome = receive(ctx, tid, dest, content.size(), 65536); });
  // Once the last chunk has been asked for, its body is a slow tail half a minute later.
  bool asked = false;
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& e : requests_to("GET", "/objects/transfers/" + tid + "/chunk-3")) {
      if (e["headers"].value("range", "").empty()) asked = true;
    }
  }
  EXPECT_TRUE(asked);
  clock.advance(std::chrono::seconds(60));
  receiver.join();
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
  EXPECT_EQ(log.matching("reason=slow_tail_range_resume resume_at=1000 cf_ray=-").size(), 1u);
  EXPECT_EQ(log.matching("[R2Receiver] Chunk 3 starting striped range recovery: start=1000 "
                         "total=65536 stripes=1 concurrency=4")
                .size(),
            1u);
  EXPECT_EQ(
      log.matching("[R2Receiver] Chunk 3 striped range recovery complete: bytes=64536").size(), 1u);
  bool striped = false;
  for (auto& e : requests_to("GET", "/objects/transfers/" + tid + "/chunk-3")) {
    if (e["headers"].value("range", "") == "bytes=1000-65535") {
      striped = true;
      EXPECT_EQ(e["headers"].value("connection", ""), "close");
    }
  }
  EXPECT_TRUE(striped);
}

// The sidecar is read and written on the receive's blocking pool: while such a job waits for a
// pool thread, the receive's event loop goes on answering, and the receive finishes once the
// job has run.
TEST_F(ObjectStoreReceiveTest, SidecarWorkWaitsForThePoolNotTheLoop) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  const struct {
    const char* name;
    const char* label;
    int nth;              // which job of that label is held
    const char* earlier;  // a line logged before that job
    const char* later;    // a line logged after it
  } cases[] = {
      {"load", "progress load task failed", 1, "", "[R2Receiver] Downloading 1 chunks"},
      {"initial save", "progress save task failed", 1, "", "[R2Receiver] Downloading 1 chunks"},
      {"save after a chunk", "progress save task failed", 2, "[R2Receiver] Downloading 1 chunks",
       "[R2Receiver] Downloaded chunk 0 ("},
      {"final save", "progress save task failed", 3, "[R2Receiver] Downloaded chunk 0 (",
       "[R2Receiver] Download complete: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tid = "t-pool-" + std::to_string(n++);
    // One chunk: its save comes between the initial and the final one.
    const std::string content = random_bytes(50000, 17);
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    testkit::LogCapture log(kLogFilter);
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0;
    bool held = false, released = false, done = false;
    const std::string label = c.label;
    const int nth = c.nth;
    set_blocking_job_fault_for_testing([&, label, nth](std::string_view job) {
      if (job != label) return;
      std::unique_lock lock(mu);
      if (++seen != nth) return;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    auto ctx = context();
    FileReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.file_name = dest.filename().string();
    in.file_size = content.size();
    in.chunk_size = 65536;
    in.total_chunks = 1;
    boost::asio::io_context io;
    std::optional<FileReceiveOutcome> outcome;
    boost::asio::co_spawn(io, r2_receive_file(ctx, std::move(in)),
                          [&](std::exception_ptr, FileReceiveOutcome out) {
                            std::lock_guard lock(mu);
                            outcome = out;
                            done = true;
                            cv.notify_all();
                          });
    std::thread loop([&io] { io.run(); });
    bool answered = false;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return held || done; });
      EXPECT_TRUE(held) << "the job never went through the pool";
      if (held) {
        boost::asio::post(io, [&] {
          std::lock_guard inner(mu);
          answered = true;
          cv.notify_all();
        });
        cv.wait_for(lock, std::chrono::minutes(2), [&] { return answered || done; });
        EXPECT_TRUE(answered) << "the event loop was held by the job";
        EXPECT_FALSE(done);
        // The job held is the one named: the receive waits for it.
        if (*c.earlier) {
          EXPECT_FALSE(log.matching(c.earlier).empty());
        }
        EXPECT_TRUE(log.matching(c.later).empty());
      }
      released = true;
      cv.notify_all();
    }
    loop.join();
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(read(dest) == content);
    EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
  }
}

// A chunk's body is written while it arrives, a mebibyte at a time: what came before a pause is
// in the temporary file while the rest is still held back.
TEST_F(ObjectStoreReceiveTest, ChunkBodyIsWrittenWhileItArrives) {
  const std::string tid = "t-streamed";
  constexpr std::uint32_t kChunk = 3 * kMiB;
  const std::string content = random_bytes(kChunk, 13);
  record(tid);
  send_plain(tid, content, kChunk);
  ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-0",
                             {{{"stall_after", 2 * kMiB}, {"stall", "rest-of-chunk-0"}}}));
  auto ctx = context();
  const fs::path dest = dest_dir_ / "streamed.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] { outcome = receive(ctx, tid, dest, content.size(), kChunk); });
  const fs::path temp = temp_of(dest, tid);
  bool written = false;
  for (int i = 0; i < 3000 && !written; ++i) {
    auto got = platform::read_file(temp);
    written = got && got->size() >= kMiB && got->compare(0, kMiB, content, 0, kMiB) == 0;
    if (!written) std::this_thread::sleep_for(10ms);
  }
  auto released = cloud().request("POST", "/_control/release", R"({"name":"rest-of-chunk-0"})");
  ASSERT_TRUE(released && released->status == 200);
  receiver.join();
  EXPECT_TRUE(written) << "nothing of the chunk was written while its body was held back";
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
}

// Records every progress update; tests wait for a given number of them.
class RecordingSink final : public transfer::ProgressSink {
 public:
  boost::asio::awaitable<Result<void>> report(transfer::KvBody update) override {
    {
      std::lock_guard lock(mu_);
      updates_.push_back(std::move(update));
    }
    cv_.notify_all();
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> flush() override { co_return ok(); }

  // The updates once there are at least |n| (a minute at most, then what there is).
  std::vector<transfer::KvBody> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return updates_.size() >= n; });
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transfer::KvBody> updates_;
};

// Between chunks, progress goes out once a second while bytes are moving, with the speed of the
// last 5 seconds; a late tick is one update, not a burst.
TEST_F(ObjectStoreReceiveTest, ProgressTicksOnceASecondWhileAChunkIsInFlight) {
  const std::string tid = "t-ticks";
  const std::string content = random_bytes(3 * 65536, 11);
  record(tid);
  send_plain(tid, content, 65536);
  // Chunk 1 is held until the test lets it go.
  ASSERT_TRUE(
      cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", {{{"hold", "chunk-1"}}}));
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  const fs::path dest = dest_dir_ / "ticks.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] {
    FileReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.file_name = "ticks.bin";
    in.file_size = content.size();
    in.chunk_size = 65536;
    in.total_chunks = 3;
    in.progress = sink;
    outcome = run_sync(r2_receive_file(ctx, std::move(in)));
  });
  // Chunk 0 is in: its update, then one per second of the clock while chunk 1 is held.
  ASSERT_EQ(sink->wait_for(1).size(), 1u);
  struct Step {
    std::chrono::milliseconds advance;
    bool ticks;
  };
  const Step steps[] = {
      {1000ms, true},  // the first tick, a second after the start
      {3500ms, true},  // late: one tick, not three
      {500ms, false},  // the next is due a second after the late one
      {500ms, true},
  };
  std::size_t expected = 1;
  for (const auto& step : steps) {
    timing_.advance(step.advance);
    if (step.ticks) sink->wait_for(++expected);
  }
  auto during = sink->wait_for(4);
  auto released = cloud().request("POST", "/_control/release", R"({"name":"chunk-1"})");
  ASSERT_TRUE(released && released->status == 200);
  receiver.join();
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
  auto all = sink->wait_for(8);
  std::vector<std::string> statuses;
  for (auto& u : all) statuses.push_back(u.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"transferring", "transferring", "transferring",
                                                "transferring", "transferring", "transferring",
                                                "verifying", "completed"}));
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Nothing moved in the last 5 seconds of a tick: no speed, no eta; the totals of chunk 0.
    EXPECT_EQ(during[i].bytes_transferred, 65536u);
    EXPECT_EQ(during[i].completed_chunks, 1u);
    EXPECT_EQ(during[i].total_chunks, 3u);
    EXPECT_EQ(during[i].speed, 0.0);
    EXPECT_EQ(during[i].eta, 0u);
  }
  // Chunk 1 arrives 5.5 s after the start: the window (the last 5 s) starts at the first tick
  // and holds the 64 KiB of chunk 1.
  EXPECT_EQ(all[4].completed_chunks, 2u);
  EXPECT_DOUBLE_EQ(all[4].speed, 65536.0 / 4.5);
}

// A link planted at the temporary file's name, before the download or while it runs, is never
// written through: the link's target keeps its content, and the destination is never the link.
TEST_F(ObjectStoreReceiveTest, LinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string content = random_bytes(3 * 65536, 12);
  struct Case {
    const char* name;
    bool during;  // planted once chunk 0 is in, while chunk 1 is held
    FileReceiveOutcome outcome;
  };
  const Case cases[] = {
      {"before", false, FileReceiveOutcome::kCompleted},
      {"during", true, FileReceiveOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tid = std::string("t-link-") + c.name;
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path victim = src_dir_ / (tid + ".victim");
    std::ofstream(victim, std::ios::binary) << "not the transfer's";
    const fs::path dest = dest_dir_ / (tid + ".bin");
    const fs::path temp = temp_of(dest, tid);
    auto plant = [&] {
      const fs::path link = dest_dir_ / (tid + ".link");
      fs::create_symlink(victim, link);
      fs::rename(link, temp);  // over the temporary file when there is one
    };
    if (!c.during) plant();
    // A hold of its own: a released hold stays open, so the next case's would not hold.
    const std::string hold = tid + "-chunk-1";
    ASSERT_TRUE(
        cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", {{{"hold", hold}}}));
    auto sink = std::make_shared<RecordingSink>();
    auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
    std::optional<FileReceiveOutcome> outcome;
    std::thread receiver([&] {
      FileReceiveInputs in;
      in.transfer_id = tid;
      in.destination = dest;
      in.file_name = dest.filename().string();
      in.file_size = content.size();
      in.chunk_size = 65536;
      in.total_chunks = 3;
      in.progress = sink;
      outcome = run_sync(r2_receive_file(ctx, std::move(in)));
    });
    ASSERT_EQ(sink->wait_for(1).size(), 1u);  // chunk 0 is in
    if (c.during) plant();
    auto released =
        cloud().request("POST", "/_control/release", nlohmann::json{{"name", hold}}.dump());
    ASSERT_TRUE(released && released->status == 200);
    receiver.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(read(victim), "not the transfer's");
    EXPECT_FALSE(fs::is_symlink(dest));
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      EXPECT_TRUE(read(dest) == content);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
                "Temporary file " + temp.string() + " was replaced while it was written");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// A full destination: a 16 MiB tmpfs, mounted in a mount namespace of the test's own, so the
// test runs itself again under "unshare -rm" and reads the child's result.
constexpr char kDiskFullChild[] = "TARNBECK_R2_DISK_FULL_CHILD";

TEST_P(ObjectStoreReceiveOverStoresTest, FullDestinationFailsAsDiskFull) {
  if (std::getenv(kDiskFullChild) == nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::string(info->test_suite_name()) + "." + info->name();
    testkit::rerun_in_private_mount_namespace(kDiskFullChild, self.c_str());
    return;
  }
  const fs::path share = dest_dir_ / "share";
  fs::create_directories(share);
  const std::string mount = "mount -t tmpfs -o size=16m tmpfs '" + share.string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << mount;
  const std::string tid = "t-full";
  const std::string content = random_bytes(20 * kMiB, 8);
  record(tid);
  send_plain(tid, content, 4 * kMiB);
  auto ctx = context();
  const fs::path dest = share / "big.bin";
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 4 * kMiB), FileReceiveOutcome::kFailed);
  const std::string message = failure_report(tid)["errorMessage"];
  EXPECT_EQ(message.rfind("[disk_full] ", 0), 0u) << message;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  (void)std::system(("umount '" + share.string() + "'").c_str());
}

}  // namespace
}  // namespace tarnbeck::objectstore
