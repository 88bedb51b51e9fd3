// r2_receive_folder against the cloud stand-in's signed object store and s3rver: bundles
// uploaded by the real object-store backend (plain and sealed), legacy manifests and their chunk
// objects written by legacy_folder_writer.py, faults injected by the stand-in.
#include "core/objectstore/folder_receive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/base/async/task.h"
#include "core/base/blake3_hasher.h"
#include "core/cloud/test_support.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/key_agreement.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/test_support.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/sender/send_folder.h"
#include "platform/files.h"
#include "testing/log_capture.h"

namespace tarnbeck::objectstore {
namespace {

namespace fs = std::filesystem;
using cloud::testing::StandInTest;
using testkit::run_sync;
using transfer::BundleEntry;

constexpr char kLogFilter[] = "tarnbeck_core=debug";

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string b3(std::string_view data) { return blake3_hex(blake3(data)); }
std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A tree of |files| files in nested folders, a few of them empty and a few larger than a chunk.
void make_tree(const fs::path& root, int files, unsigned seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    fs::path rel = fmt::format("d{}/e{}/f{}.bin", i % 7, i % 3, i);
    std::size_t size = i % 50 == 0 ? 0 : (i % 40 == 1 ? 70000 + i : rng() % 3000);
    write(root / rel, random_bytes(size, rng));
  }
}

// Every regular file below |root| with its contents, keyed by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read(e.path());
  }
  return out;
}

bool same_tree(const fs::path& a, const fs::path& b) {
  const std::string cmd = "diff -r '" + a.string() + "' '" + b.string() + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Bundle {
  std::vector<BundleEntry> entries;
  std::vector<transfer::FileSegment> segments;  // the bundle stream, file by file
  std::string content;
};

Bundle bundle_of(const fs::path& folder, std::string_view name) {
  auto files = transfer::send_folder(folder, name, transfer::kMaxFolderFiles);
  EXPECT_TRUE(files) << files.error().to_string();
  Bundle b;
  for (const auto& f : *files) {
    b.entries.push_back({f.bundle_path, f.size});
    b.segments.push_back({f.source_path, 0, f.size});
    b.content += read(f.source_path);
  }
  return b;
}

class ObjectStoreFolderTest : public StandInTest {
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
                             nlohmann::json{{"transferId", tid}, {"fileName", "Photos"}}.dump());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void set_status(const std::string& tid, nlohmann::json body) {
    auto r = cloud().request("PATCH", "/api/transfers/" + tid + "/status", body.dump());
    ASSERT_TRUE(r);
  }
  void put_object(const std::string& key, const std::string& body) {
    auto url = cloud().presign("PUT", key, std::chrono::seconds(900));
    ASSERT_TRUE(url);
    auto r = cloud().request("PUT", *url, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  static transfer::R2Backend::Options no_waits() {
    transfer::R2Backend::Options o;
    o.jitter = [](config::Nanos) { return config::Nanos(0); };
    return o;
  }

  struct Send {
    bool sealed = false;
    std::uint32_t chunk = 65536;
    std::set<std::uint32_t> skip = {};  // chunks left out
    bool finish = true;                 // final manifest and "ready" with the checksum
    std::string padding = {};           // bytes after the last entry (sizes that do not add up)
    std::optional<std::string> entries_json = {};  // the manifest's entries, when not the bundle's
  };

  // Sends |b| (plus the padding) as the backend's folder send does: one stream of chunks and
  // the bundle manifest of its entries.
  void send_bundle(const std::string& tid, const Bundle& b, const Send& s) {
    const std::string stream = b.content + s.padding;
    std::vector<transfer::FileSegment> segments = b.segments;
    if (!s.padding.empty()) {
      const fs::path pad = src_dir_ / (tid + ".pad");
      write(pad, s.padding);
      segments.push_back({pad, 0, s.padding.size()});
    }
    std::shared_ptr<transfer::R2Backend> backend;
    if (s.sealed) {
      auto key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys_),
                                             as_bytes(std::string_view(tid)));
      ASSERT_TRUE(key);
      backend = transfer::R2Backend::new_sealed(api_, key->key, key->ephemeral_public, 16384, false,
                                                no_waits());
    } else {
      backend = transfer::R2Backend::create(api_, no_waits());
    }
    transfer::TransferDescriptor d;
    d.transfer_id = tid;
    d.file_name = "Photos";
    d.file_size = stream.size();
    d.chunk_size = s.chunk;
    d.total_chunks =
        stream.empty() ? 1 : static_cast<std::uint32_t>((stream.size() + s.chunk - 1) / s.chunk);
    d.is_folder_bundle = true;
    ASSERT_TRUE(run_sync(backend->initiate(d)));
    const std::string entries = s.entries_json.value_or(transfer::write_bundle_entries(b.entries));
    ASSERT_TRUE(run_sync(
        backend->upload_early_manifest(tid, entries, stream.size(), d.total_chunks, s.chunk)));
    for (std::uint32_t i = 0; i < d.total_chunks; ++i) {
      if (s.skip.contains(i)) continue;
      const std::uint64_t off = std::uint64_t{i} * s.chunk;
      const std::uint64_t len = std::min<std::uint64_t>(s.chunk, stream.size() - off);
      if (s.sealed) {
        std::vector<transfer::FileSegment> seg = slice(segments, off, len);
        auto sent = run_sync(backend->send_streaming(tid, i, s.chunk, seg, len));
        ASSERT_TRUE(sent) << sent.error().text;
      } else {
        std::string piece = stream.substr(off, len);
        auto sent = run_sync(
            backend->send_chunk(tid, i, transfer::SharedBytes(Bytes(piece.begin(), piece.end())),
                                std::string(64, 'a')));
        ASSERT_TRUE(sent) << sent.error().text;
      }
    }
    if (!s.finish) return;
    ASSERT_TRUE(run_sync(backend->upload_manifest(tid, entries, stream.size(), d.total_chunks,
                                                  s.chunk, b3(stream))));
    ASSERT_TRUE(run_sync(backend->complete(tid, b3(stream))));
  }

  // The file pieces of stream bytes [off, off + len).
  static std::vector<transfer::FileSegment> slice(const std::vector<transfer::FileSegment>& all,
                                                  std::uint64_t off, std::uint64_t len) {
    std::vector<transfer::FileSegment> out;
    std::uint64_t at = 0;
    for (const auto& s : all) {
      const std::uint64_t begin = std::max(at, off);
      const std::uint64_t end = std::min(at + s.length, off + len);
      if (begin < end) out.push_back({s.source_path, begin - at, end - begin});
      at += s.length;
    }
    return out;
  }

  // Writes |folder| in the legacy form with the test's writer and uploads its objects; returns
  // the manifest so a test may change it (|upload_manifest| false leaves that to the test).
  nlohmann::json send_legacy(const std::string& tid, const fs::path& folder, std::uint32_t chunk,
                             std::uint32_t pack_below) {
    const fs::path out = src_dir_ / (tid + ".legacy");
    const char* source = std::getenv("TARNBECK_SOURCE_DIR");
    const fs::path writer =
        fs::path(source ? source : ".") / "core/objectstore/legacy_folder_writer.py";
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' {} {} '{}'", writer.string(),
                                        folder.string(), chunk, pack_below, out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto manifest = nlohmann::json::parse(read(out / "manifest.json"), nullptr, false);
    EXPECT_TRUE(manifest.is_object());
    for (int i = 0; i < manifest.value("totalChunks", 0); ++i) {
      put_object(fmt::format("transfers/{}/chunk-{}", tid, i),
                 read(out / fmt::format("chunk-{}", i)));
    }
    return manifest;
  }
  void publish_legacy(const std::string& tid, const nlohmann::json& manifest) {
    put_object("transfers/" + tid + "/manifest.json", manifest.dump());
    set_status(tid, {{"status", "ready"}});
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
                             const fs::path& dest, std::uint32_t chunk = 65536) {
    FolderReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.chunk_size = chunk;
    bool finished = false;
    in.on_finished = [&finished] { finished = true; };
    FileReceiveOutcome out = run_sync(r2_receive_folder(ctx, std::move(in)));
    EXPECT_TRUE(finished);
    return out;
  }

  std::vector<std::string> chunk_gets(std::size_t since = 0) {
    std::vector<std::string> out;
    auto all = requests();
    for (std::size_t i = since; i < all.size(); ++i) {
      const std::string path = all[i].value("path", "");
      if (all[i].value("method", "") == "GET" && path.find("/chunk-") != std::string::npos) {
        out.push_back(path.substr(0, path.find('?')));
      }
    }
    return out;
  }
  nlohmann::json failure_report(const std::string& tid) {
    for (auto& e : requests()) {
      if (e.value("method", "") != "PATCH" ||
          e.value("path", "") != "/api/transfers/" + tid + "/status") {
        continue;
      }
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("status", "") == "failed") return body;
    }
    return nullptr;
  }
  std::string last_status(const std::string& tid) {
    std::string out;
    for (auto& e : requests()) {
      if (e.value("method", "") != "PATCH" ||
          e.value("path", "") != "/api/transfers/" + tid + "/status") {
        continue;
      }
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.contains("status")) out = body["status"];
    }
    return out;
  }
  // Names in |dir| that the receive leaves only while unfinished.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".tb-") || name.ends_with(".tmp") || name.ends_with(".progress")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  crypto::EndpointKeys keys_ = crypto::generate_endpoint_keys();
  std::shared_ptr<cloud::HttpClient> http_;
  std::shared_ptr<BlockingPool> pool_;
  testing::ManualTiming timing_;
  testkit::TempDir src_dir_;
  testkit::TempDir dest_dir_;
};

// The cases below run over both object stores: the stand-in's own signed store, and s3rver on
// loopback behind SigV4 URLs that the stand-in presigns. Faults (stalled downloads) are only
// injected on the stand-in's store, which s3rver never sees, so those cases stay on
// ObjectStoreFolderTest.
enum class Store { kStandIn, kS3rver };

std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kS3rver ? "s3rver" : "stand_in";
}

class ObjectStoreFolderOverStoresTest : public ObjectStoreFolderTest,
                                        public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    ObjectStoreFolderTest::SetUp();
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

  // The chunk indices of |tid| the receive asked for since journal entry |since|: every index
  // it had presigned and, on the stand-in's store, every chunk it downloaded. s3rver's
  // downloads bypass the stand-in, so there the presigned indices are all that is seen.
  std::set<std::uint32_t> chunks_asked(const std::string& tid, std::size_t since = 0) {
    std::set<std::uint32_t> out;
    auto all = requests();
    const std::string prefix = "/objects/transfers/" + tid + "/chunk-";
    for (std::size_t i = since; i < all.size(); ++i) {
      const std::string path = all[i].value("path", "");
      if (path == "/api/storage/r2/presign-download") {
        auto body = nlohmann::json::parse(all[i].value("body", "{}"), nullptr, false);
        if (!body.is_object() || !body.contains("indices")) continue;
        for (auto& v : body["indices"]) out.insert(v.get<std::uint32_t>());
      }
    }
    for (const auto& path : chunk_gets(since)) {
      EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
      if (path.rfind(prefix, 0) == 0) {
        out.insert(static_cast<std::uint32_t>(std::stoul(path.substr(prefix.size()))));
      }
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreFolderOverStoresTest,
                         ::testing::Values(Store::kStandIn, Store::kS3rver), store_name);

TEST_P(ObjectStoreFolderOverStoresTest, NestedFolderArrivesSealedAndPlain) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 300, 1);
  const Bundle b = bundle_of(source, "Photos");
  ASSERT_EQ(b.entries.size(), 300u);
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    reset_cloud();
    const std::string tid = sealed ? "t-sealed" : "t-plain";
    record(tid);
    send_bundle(tid, b, {.sealed = sealed});
    const fs::path share = dest_dir_ / tid;
    testkit::LogCapture log(kLogFilter);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(same_tree(source, share / "Photos"));
    EXPECT_EQ(log.matching("[R2Folder] Streaming bundle complete: 300 files, " +
                           std::to_string(b.content.size()) + " bytes in ")
                  .size(),
              1u);
    const auto chunks = (b.content.size() + 65535) / 65536;
    EXPECT_EQ(log.matching(fmt::format("[R2] Folder transfer {} download complete (size={}, "
                                       "chunks={})",
                                       tid, b.content.size(), chunks))
                  .size(),
              1u);
    EXPECT_EQ(last_status(tid), "completed");
    EXPECT_TRUE(leftovers(share).empty());
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
    // With s3rver, no object went through the stand-in.
    if (GetParam() == Store::kS3rver) {
      EXPECT_TRUE(chunk_gets().empty());
    }
  }
}

// The sender stops half-way: the receive keeps its staging directory and sidecar, reports
// nothing, and the next receive fetches only what is missing.
TEST_P(ObjectStoreFolderOverStoresTest, InterruptedReceiveResumesWithTheMissingChunksOnly) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 40, 2);
  const Bundle b = bundle_of(source, "Photos");
  const std::string tid = "t-resume";
  const std::uint32_t chunks = static_cast<std::uint32_t>((b.content.size() + 4095) / 4096);
  ASSERT_GT(chunks, 4u);
  std::set<std::uint32_t> late;
  for (std::uint32_t i = chunks / 2; i < chunks; ++i) late.insert(i);
  record(tid);
  send_bundle(tid, b, {.chunk = 4096, .skip = late, .finish = false});
  set_status(tid, {{"status", "interrupted"}, {"completedChunks", chunks / 2}});
  const fs::path dest = dest_dir_ / "Photos";
  auto ctx = context({{"TARNBECK_R2_INTERRUPTED_RESUME_SECS", "5"}});
  {
    testkit::LogCapture log(kLogFilter);
    EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(
        log.matching("[R2] Folder transfer t-resume interrupted; leaving it resumable").size(), 1u);
  }
  EXPECT_TRUE(failure_report(tid).is_null());
  const fs::path staging = bundle_staging_dir(dest_dir_.path(), tid);
  EXPECT_TRUE(fs::exists(staging / ".tarnbeck.progress"));
  EXPECT_FALSE(fs::exists(dest));

  reset_cloud();
  record(tid);
  std::set<std::uint32_t> early;
  for (std::uint32_t i = 0; i < chunks / 2; ++i) early.insert(i);
  send_bundle(tid, b, {.chunk = 4096, .skip = early});
  const auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  EXPECT_EQ(chunks_asked(tid, before), late);
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_FALSE(fs::exists(staging));
}

boost::asio::awaitable<Result<FileReceiveOutcome>> receive_as_task(const R2ReceiveContext* ctx,
                                                                   FolderReceiveInputs in) {
  FileReceiveOutcome out = co_await r2_receive_folder(*ctx, std::move(in));
  co_return out;
}

// The receive itself is stopped half-way (the agent shuts down): its downloads stop with it,
// the staging directory keeps a record of every chunk written, the caller's bookkeeping still
// runs, and the next receive fetches only the chunks that are missing.
TEST_F(ObjectStoreFolderTest, ReceiveAbortedHalfWayResumesWithTheMissingChunksOnly) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 40, 5);
  const Bundle b = bundle_of(source, "Photos");
  const std::string tid = "t-abort";
  const std::uint32_t chunks = static_cast<std::uint32_t>((b.content.size() + 4095) / 4096);
  const std::uint32_t stalled = chunks / 2;
  record(tid);
  send_bundle(tid, b, {.chunk = 4096});
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled),
                             {{{"stall_after", 0}, {"stall", 600}}}));
  const fs::path dest = dest_dir_ / "Photos";
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  bool finished = false;
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  in.on_finished = [&finished] { finished = true; };
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string wanted = fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled);
  bool asked = false;
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& p : chunk_gets()) asked = asked || p == wanted;
  }
  EXPECT_TRUE(asked);
  task.abort();
  runner.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure_report(tid).is_null());
  const fs::path staging = bundle_staging_dir(dest_dir_.path(), tid);
  ASSERT_TRUE(fs::exists(staging / ".tarnbeck.progress"));
  EXPECT_FALSE(fs::exists(dest));

  ASSERT_TRUE(cloud().reset());
  record(tid);
  send_bundle(tid, b, {.chunk = 4096});
  const auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  std::set<std::string> fetched;
  for (auto& p : chunk_gets(before)) fetched.insert(p);
  std::set<std::string> missing;
  for (std::uint32_t i = stalled; i < chunks; ++i) {
    missing.insert(fmt::format("/objects/transfers/{}/chunk-{}", tid, i));
  }
  EXPECT_EQ(fetched, missing);
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ObjectStoreFolderTest, LegacyReceiveAbortedHalfWayLeavesTheFolderAsItWas) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 20, 6);
  const std::string tid = "t-legacy-abort";
  record(tid);
  auto manifest = send_legacy(tid, source, 4096, 1024);
  publish_legacy(tid, manifest);
  const int stalled = manifest.value("totalChunks", 0) / 2;
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled),
                             {{{"stall_after", 0}, {"stall", 600}}}));
  const fs::path dest = dest_dir_ / "Photos";
  write(dest / "d0" / "e0" / "f0.bin", "older");
  const auto before = snapshot(dest_dir_.path());
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  bool finished = false;
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  in.chunk_size = 4096;
  in.on_finished = [&finished] { finished = true; };
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string wanted = fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled);
  bool asked = false;
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& p : chunk_gets()) asked = asked || p == wanted;
  }
  EXPECT_TRUE(asked);
  task.abort();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure_report(tid).is_null());
  EXPECT_TRUE(snapshot(dest_dir_.path()) == before);
  EXPECT_TRUE(leftovers(dest_dir_.path()).empty());
}

// Legacy chunks are taken as they finish: while one chunk is held up, the others go on and
// every chunk of the window is asked for, two at a time.
TEST_F(ObjectStoreFolderTest, LegacyChunksAreTakenAsTheyFinish) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 20, 8);
  const std::string tid = "t-legacy-order";
  record(tid);
  auto manifest = send_legacy(tid, source, 4096, 1024);
  publish_legacy(tid, manifest);
  const int chunks = manifest.value("totalChunks", 0);
  ASSERT_GE(chunks, 6);
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-0", tid),
                             {{{"stall_after", 0}, {"stall", "legacy-order-chunk-0"}}}));
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "2"}});
  const fs::path dest = dest_dir_ / "Photos";
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  in.chunk_size = 4096;
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string first = fmt::format("/objects/transfers/{}/chunk-0", tid);
  const std::string last = fmt::format("/objects/transfers/{}/chunk-{}", tid, chunks - 1);
  bool asked = false;
  int first_asked = 0;
  for (int i = 0; i < 5000 && !asked; ++i) {
    first_asked = 0;
    for (auto& p : chunk_gets()) {
      asked = asked || p == last;
      first_asked += p == first ? 1 : 0;
    }
  }
  EXPECT_TRUE(asked);
  // Still the first request for chunk 0: the rest did not wait for it to give up.
  EXPECT_EQ(first_asked, 1);
  auto released =
      cloud().request("POST", "/_control/release", R"({"name":"legacy-order-chunk-0"})");
  ASSERT_TRUE(released && released->status == 200);
  runner.join();
  auto out = run_sync(task.join());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(same_tree(source, dest));
}

// A file job of a folder receive that throws fails the receive with its own text, on each of
// the three ways a folder arrives, and the folder stays as it was.
TEST_F(ObjectStoreFolderTest, FolderJobThatThrowsFailsTheReceive) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  const struct {
    const char* way;  // "streaming", "materialised" or "legacy"
    const char* label;
  } cases[] = {
      {"streaming", "staged bundle preparation task failed"},
      {"streaming", "staged bundle verify join error"},
      {"streaming", "staged bundle placement task failed"},
      {"materialised", "bundle unpack task failed"},
      {"legacy", "legacy folder preparation task failed"},
      {"legacy", "legacy chunk write task failed"},
      {"legacy", "legacy folder verify task failed"},
      {"legacy", "legacy folder placement task failed"},
  };
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 12, 9);
  const Bundle b = bundle_of(source, "Photos");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "t-folder-job-" + std::to_string(n++);
    record(tid);
    if (std::string_view(c.way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 4096, 1024));
    } else {
      Send s;
      if (std::string_view(c.way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
    }
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "older.txt", "older");
    const auto before = snapshot(dest_dir_ / tid);
    const std::string label = c.label;
    set_blocking_job_fault_for_testing([label](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    auto ctx = context();
    // The legacy form places chunk data by the task's chunk size (the bundle form ignores it).
    EXPECT_EQ(receive(ctx, tid, dest, 4096), FileReceiveOutcome::kFailed);
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(failure_report(tid).value("errorMessage", ""), label + ": injected");
    std::map<std::string, std::string> after;
    for (const auto& [path, body] : snapshot(dest_dir_ / tid)) {
      if (path.find(".tb-") == std::string::npos && !path.ends_with(".tmp") &&
          !path.ends_with(".progress")) {
        after[path] = body;
      }
    }
    EXPECT_TRUE(after == before);
  }
}

TEST_P(ObjectStoreFolderOverStoresTest, SizesThatDoNotAddUpGoThroughATemporaryBundle) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 30, 3);
  const Bundle b = bundle_of(source, "Photos");
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    reset_cloud();
    const std::string tid = sealed ? "t-mat-sealed" : "t-mat-plain";
    record(tid);
    send_bundle(tid, b, {.sealed = sealed, .padding = std::string(100, 'p')});
    const fs::path share = dest_dir_ / tid;
    testkit::LogCapture log(kLogFilter);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kCompleted);
    EXPECT_EQ(log.matching(fmt::format("[R2Folder] falling back to materialized bundle temp file "
                                       "because total_size {} != sum(entry.size) {}",
                                       b.content.size() + 100, b.content.size()))
                  .size(),
              1u);
    EXPECT_TRUE(same_tree(source, share / "Photos"));
    EXPECT_TRUE(leftovers(share).empty());
  }
}

// Entry paths that leave the destination refuse the manifest before anything is fetched or
// written, on the streaming, the materialised and the legacy way.
TEST_P(ObjectStoreFolderOverStoresTest, EntryPathsOutsideTheDestinationRefuseTheManifest) {
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"../x", "Illegal component in bundle entry path: ../x"},
      {"/etc/x", "Bundle entry path must be relative: /etc/x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* way : {"streaming", "materialised", "legacy"}) {
      SCOPED_TRACE(std::string(c.path) + " " + way);
      reset_cloud();
      const std::string tid = "t-path-" + std::to_string(n++);
      record(tid);
      if (std::string_view(way) == "legacy") {
        const std::string x = "x";
        nlohmann::json manifest = {{"version", 1},
                                   {"chunkSize", 65536},
                                   {"files",
                                    {{{"path", c.path},
                                      {"size", 1},
                                      {"checksum", b3(x)},
                                      {"startChunk", 0},
                                      {"endChunk", 1}}}},
                                   {"totalChunks", 1},
                                   {"totalSize", 1}};
        put_object("transfers/" + tid + "/chunk-0", x);
        publish_legacy(tid, manifest);
      } else {
        Bundle b;
        b.entries = {{"Photos/ok", 3}, {c.path, 1}};
        b.content = "abcx";
        const fs::path src = src_dir_ / (tid + ".src");
        write(src, b.content);
        b.segments = {{src, 0, 4}};
        Send s;
        if (std::string_view(way) == "materialised") s.padding = "pp";
        send_bundle(tid, b, s);
      }
      const fs::path share = dest_dir_ / tid / "share";
      fs::create_directories(share);
      auto ctx = context();
      EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""), c.error);
      EXPECT_EQ(failure_report(tid).value("failurePhase", ""), "r2_receive_folder");
      EXPECT_TRUE(chunks_asked(tid).empty());
      EXPECT_TRUE(snapshot(dest_dir_ / tid).empty());
      EXPECT_TRUE(fs::is_empty(share));
      EXPECT_FALSE(fs::exists("/etc/x"));
    }
  }
}

// A bundle's entries all lie inside its own folder: one that names a sibling of the folder (or
// the share's other folders) refuses the manifest before anything is fetched or written, and
// the sibling keeps its content.
TEST_P(ObjectStoreFolderOverStoresTest, EntriesBesideTheFolderRefuseTheManifest) {
  const char* outside[] = {"other.txt", "Photosx/a", "Other/Photos/a"};
  int n = 0;
  for (const char* path : outside) {
    for (const char* way : {"streaming", "materialised"}) {
      SCOPED_TRACE(std::string(path) + " " + way);
      reset_cloud();
      const std::string tid = "t-beside-" + std::to_string(n++);
      record(tid);
      Bundle b;
      b.entries = {{"Photos/ok", 3}, {path, 1}};
      b.content = "abcx";
      const fs::path src = src_dir_ / (tid + ".src");
      write(src, b.content);
      b.segments = {{src, 0, 4}};
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
      const fs::path share = dest_dir_ / tid / "share";
      write(share / path, "sibling");
      auto ctx = context();
      EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
                std::string("Bundle entry ") + path + " lies outside the folder Photos");
      EXPECT_TRUE(chunks_asked(tid).empty());
      EXPECT_EQ(read(share / path), "sibling");
      EXPECT_FALSE(fs::exists(share / "Photos"));
    }
  }
}

// A link planted inside the destination cannot carry a file out of it, on any way in.
TEST_P(ObjectStoreFolderOverStoresTest, LinksPlantedInTheDestinationAreNotFollowed) {
  int n = 0;
  for (const char* way : {"streaming", "materialised", "legacy"}) {
    SCOPED_TRACE(way);
    reset_cloud();
    const std::string tid = "t-link-" + std::to_string(n++);
    record(tid);
    const fs::path share = dest_dir_ / tid / "share";
    const fs::path outside = dest_dir_ / tid / "outside";
    fs::create_directories(outside);
    fs::create_directories(share / "Photos");
    fs::create_directory_symlink(outside, share / "Photos" / "sub");
    const fs::path source = src_dir_ / tid / "Photos";
    write(source / "a", "aaa");
    write(source / "sub" / "x", "xx");
    if (std::string_view(way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 65536, 0));
    } else {
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, bundle_of(source, "Photos"), s);
    }
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
    const std::string error = failure_report(tid).value("errorMessage", "");
    EXPECT_EQ(error.rfind("Failed to create dir " + (share / "Photos" / "sub").string() + ": ", 0),
              0u)
        << error;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(share / "Photos" / "a"));
  }
}

// Links on the way to the destination are the user's own choice and are followed.
TEST_P(ObjectStoreFolderOverStoresTest, ShareReachedThroughALinkReceives) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 12, 4);
  const Bundle b = bundle_of(source, "Photos");
  int n = 0;
  for (const char* way : {"streaming", "materialised", "legacy"}) {
    SCOPED_TRACE(way);
    reset_cloud();
    const std::string tid = "t-via-" + std::to_string(n++);
    record(tid);
    if (std::string_view(way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 65536, 1024));
    } else {
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
    }
    const fs::path real = dest_dir_ / tid / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dest_dir_ / tid / "via");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest_dir_ / tid / "via" / "Photos"),
              FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(same_tree(source, real / "Photos"));
  }
}

TEST_P(ObjectStoreFolderOverStoresTest, TooManyEntriesAreRefusedBeforeAnyChunkRequest) {
  const std::string tid = "t-many";
  record(tid);
  std::vector<BundleEntry> entries;
  for (int i = 0; i < 10001; ++i) entries.push_back({fmt::format("Photos/f{}", i), 0});
  Bundle b;
  b.entries = entries;
  send_bundle(tid, b, {});
  const auto before = requests().size();
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest_dir_ / "Photos"), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
            "Bundle manifest declares 10001 files, over the maximum 10000");
  EXPECT_TRUE(chunks_asked(tid, before).empty());
  EXPECT_TRUE(fs::is_empty(dest_dir_.path()));

  // The manifest's encryption block is opened first: a receiver that cannot open it says so,
  // whatever else the manifest holds.
  const std::string sealed_tid = "t-many-sealed";
  record(sealed_tid);
  const fs::path one = src_dir_ / "one.bin";
  write(one, "hello");
  Bundle sealed;
  sealed.entries = entries;
  sealed.entries[0].size = 5;
  sealed.segments.push_back({one, 0, 5});
  sealed.content = "hello";
  send_bundle(sealed_tid, sealed, {.sealed = true});
  const auto sealed_before = requests().size();
  auto keyless = context();
  keyless.x25519_secret.reset();
  EXPECT_EQ(receive(keyless, sealed_tid, dest_dir_ / "Photos"), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(sealed_tid).value("errorMessage", ""),
            "encrypted transfer but this endpoint has no X25519 static secret");
  EXPECT_TRUE(chunks_asked(sealed_tid, sealed_before).empty());
  EXPECT_TRUE(fs::is_empty(dest_dir_.path()));
}

// Into a folder that already holds files: a failure leaves every file as it was; success
// replaces exactly the entries carried and keeps the rest.
TEST_P(ObjectStoreFolderOverStoresTest, ExistingFilesChangeOnlyOnSuccess) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> status_after_send;
    FileReceiveOutcome outcome;
    std::string error_start;
    bool with_directory_in_the_way = false;
  };
  const std::string wrong(64, 'b');
  const Case cases[] = {
      {"checksum mismatch", nlohmann::json{{"status", "ready"}, {"checksum", wrong}},
       FileReceiveOutcome::kFailed, "Shuttle integrity check failed: expected " + wrong},
      {"cancelled", nlohmann::json{{"status", "cancelled"}}, FileReceiveOutcome::kFailed,
       "Transfer t-existing-1 became cancelled"},
      {"folder where a file goes", std::nullopt, FileReceiveOutcome::kFailed,
       "[code:dest_name_conflict] A folder or file with the same name already exists at the "
       "destination, so \"b.bin\" couldn't be saved.",
       true},
      {"success", std::nullopt, FileReceiveOutcome::kCompleted, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-existing-" + std::to_string(n++);
    const fs::path source = src_dir_ / tid / "Photos";
    std::mt19937_64 rng(n);
    write(source / "a.bin", random_bytes(5000, rng));
    write(source / "sub" / "b.bin", random_bytes(90000, rng));
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "a.bin", "old a");
    write(dest / "keep.txt", "kept");
    write(dest / "sub" / "c.txt", "kept too");
    if (c.with_directory_in_the_way) {
      write(dest / "sub" / "b.bin" / "inner", "inside");
    } else {
      write(dest / "sub" / "b.bin", "old b");
    }
    const auto before = snapshot(dest);
    record(tid);
    send_bundle(tid, bundle_of(source, "Photos"), {});
    if (c.status_after_send) set_status(tid, *c.status_after_send);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest), c.outcome);
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      auto expected = before;
      expected["a.bin"] = read(source / "a.bin");
      expected["sub/b.bin"] = read(source / "sub" / "b.bin");
      EXPECT_TRUE(snapshot(dest) == expected);
      EXPECT_TRUE(leftovers(dest_dir_ / tid).empty());
    } else {
      const std::string error = failure_report(tid).value("errorMessage", "");
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
      EXPECT_TRUE(snapshot(dest) == before);
    }
  }
}

TEST_P(ObjectStoreFolderOverStoresTest, LegacyManifestFilesArriveAndAreVerified) {
  const fs::path source = src_dir_ / "Photos";
  std::mt19937_64 rng(7);
  // Names that a text search would take for a bundle manifest's words.
  write(source / "format", random_bytes(300, rng));
  write(source / "bundle", random_bytes(20, rng));
  write(source / "big" / "one.bin", random_bytes(150000, rng));
  write(source / "big" / "two.bin", random_bytes(65536, rng));
  write(source / "small" / "a.txt", random_bytes(1000, rng));
  write(source / "small" / "b.txt", random_bytes(2000, rng));
  write(source / "empty", "");
  const std::string tid = "t-legacy";
  record(tid);
  auto manifest = send_legacy(tid, source, 65536, 4096);
  publish_legacy(tid, manifest);
  const fs::path dest = dest_dir_ / "Photos";
  write(dest / "big" / "one.bin", "older");
  write(dest / "other.txt", "not in the manifest");
  testkit::LogCapture log(kLogFilter);
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  EXPECT_EQ(log.matching("[R2Folder] Legacy manifest format detected, falling back").size(), 1u);
  EXPECT_EQ(log.matching("[R2Folder] Verified file ").size(), 7u);
  EXPECT_EQ(log.matching("[R2Folder] Downloading 5 chunks (1 packed) with concurrency=").size(),
            1u);
  EXPECT_EQ(read(dest / "other.txt"), "not in the manifest");
  fs::remove(dest / "other.txt");
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_TRUE(leftovers(dest_dir_.path()).empty());
  EXPECT_EQ(last_status(tid), "completed");
}

TEST_P(ObjectStoreFolderOverStoresTest, LegacyFailuresLeaveTheOlderFilesUntouched) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
    bool fetches;  // whether any chunk is asked for
  };
  const Case cases[] = {
      {"wrong checksum of one file",
       [](nlohmann::json& m) {
         for (auto& f : m["files"]) {
           if (f["path"] == "small/b.txt") f["checksum"] = std::string(64, 'c');
         }
       },
       "Checksum mismatch for small/b.txt: expected " + std::string(64, 'c') + ", got ", true},
      {"packed entry past its chunk",
       [](nlohmann::json& m) {
         for (auto& f : m["files"]) {
           if (f["path"] == "small/b.txt") f["offsetInChunk"] = 65000;
         }
       },
       "Packed entry small/b.txt lies outside its chunk: offsetInChunk 65000 + size 2000 > chunk "
       "size 65536",
       false},
      {"chunk past totalChunks", [](nlohmann::json& m) { m["files"][0]["endChunk"] = 99; },
       "Legacy manifest entry big/one.bin names chunk 98 outside totalChunks 4", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-legacy-fail-" + std::to_string(n++);
    const fs::path source = src_dir_ / tid / "Photos";
    std::mt19937_64 rng(n);
    write(source / "big" / "one.bin", random_bytes(150000, rng));
    write(source / "small" / "a.txt", random_bytes(1000, rng));
    write(source / "small" / "b.txt", random_bytes(2000, rng));
    record(tid);
    auto manifest = send_legacy(tid, source, 65536, 4096);
    c.change(manifest);
    publish_legacy(tid, manifest);
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "big" / "one.bin", "older one");
    write(dest / "small" / "a.txt", "older a");
    const auto before = snapshot(dest_dir_ / tid);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kFailed);
    const std::string error = failure_report(tid).value("errorMessage", "");
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(chunks_asked(tid).empty(), !c.fetches);
    EXPECT_TRUE(snapshot(dest_dir_ / tid) == before);
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore
