// What the single-file receive tests share: objects written by the real object-store backend
// into the cloud stand-in's signed store (or s3rver), a fixture that sends and receives them, and
// the same fixture over both stores.
#pragma once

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
#include "core/objectstore/file_receive.h"
#include "core/objectstore/stand_in_receive_fixture.h"
#include "core/objectstore/test_support.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/private_mount.h"

namespace tarnbeck::objectstore::receive_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::run_sync;

inline constexpr std::uint32_t kMiB = 1048576;

// The generator is seeded only from |seed|, so equal arguments give equal bytes on every run and a
// test can rebuild its content instead of storing it. Each byte is the low eight bits of one
// 64-bit draw.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

inline std::string b3(std::string_view data) { return blake3_hex(blake3(data)); }

// When read_file yields nothing the result is the text "<missing>", so comparing an absent file
// with its expected content fails with a readable value.
inline std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

class ObjectStoreReceiveTest : public testing::StandInReceiveTest {
 protected:
  // Fixes the recorded name to "f.bin", the same name that descriptor() and entries() put into the
  // transfer; the three have to change together.
  void record(const std::string& tid) { StandInReceiveTest::record(tid, "f.bin"); }

  transfer::TransferDescriptor descriptor(const std::string& tid, std::uint64_t size,
                                          std::uint32_t chunk) {
    transfer::TransferDescriptor d;
    d.transfer_id = tid;
    d.file_name = "f.bin";
    d.file_size = size;
    d.chunk_size = chunk;
    // Rounds up: size 10 with chunk 4 gives 13 / 4 = 3 chunks. Size 0 would round to 0, so an
    // empty file is set to one chunk by hand. |chunk| must not be 0. receive() repeats this
    // formula, and both sides must agree on the count.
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
    // The ASSERT macros return from this helper only. A caller that needs the send to have worked
    // has to check for a fatal failure itself, otherwise it carries on to the receive.
    auto backend = transfer::R2Backend::create(api_, no_waits());
    auto d = descriptor(tid, content.size(), chunk);
    ASSERT_TRUE(run_sync(backend->initiate(d)));
    ASSERT_TRUE(run_sync(backend->upload_early_manifest(tid, entries(content.size()),
                                                        content.size(), d.total_chunks, chunk)));
    for (std::uint32_t i = 0; i < d.total_chunks; ++i) {
      // A skipped chunk is still counted in total_chunks and in both manifests, so the receiver is
      // told of a chunk that was not sent.
      if (skip.contains(i)) continue;
      // The index is widened before the multiplication so the offset is not computed in 32 bits.
      // substr cuts the last piece short, and for empty content it yields one empty piece,
      // matching the single chunk of descriptor().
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
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before send_streaming reads it by path.
    std::ofstream(src, std::ios::binary) << content;
    auto key = crypto::derive_transfer_key(crypto::x25519_public_key_text(keys_),
                                           as_bytes(std::string_view(tid)));
    ASSERT_TRUE(key);
    auto backend = transfer::R2Backend::new_sealed(api_, key->key, key->ephemeral_public, frame,
                                                   false, no_waits());
    auto d = descriptor(tid, content.size(), chunk);
    // Unlike send_plain, no early manifest goes up here; the sealed form has a manifest only after
    // its last chunk.
    ASSERT_TRUE(run_sync(backend->initiate(d)));
    for (std::uint32_t k = 0; k < d.total_chunks; ++k) {
      const std::uint64_t off = std::uint64_t{k} * chunk;
      // Trims the last segment to what is left: content of 10 bytes in chunks of 4 gives, for k =
      // 2, off = 8 and len = min(4, 2) = 2. Empty content gives one segment of length 0.
      const std::uint64_t len = std::min<std::uint64_t>(chunk, content.size() - off);
      std::vector<transfer::FileSegment> seg{transfer::FileSegment{src, off, len}};
      auto sent = run_sync(backend->send_streaming(tid, k, chunk, seg, len));
      ASSERT_TRUE(sent) << sent.error().text;
    }
    ASSERT_TRUE(run_sync(backend->upload_manifest(tid, entries(content.size()), content.size(),
                                                  d.total_chunks, chunk, b3(content))));
    ASSERT_TRUE(run_sync(backend->complete(tid, b3(content))));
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
    // Captures a local by reference, which holds because run_sync hands back the outcome before
    // this function returns. The check after it requires the callback to have run by then,
    // whatever the outcome.
    in.on_finished = [&finished] { finished = true; };
    FileReceiveOutcome out = run_sync(r2_receive_file(ctx, std::move(in)));
    EXPECT_TRUE(finished);
    return out;
  }

  // The method must match exactly, while |part| may sit anywhere in the path. Entries keep the
  // order of the journal.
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
    // The id is enclosed by "/api/transfers/" and "/status", so looking for t-1 does not pick up
    // requests of t-10.
    for (auto& e : requests_to("PATCH", "/api/transfers/" + tid + "/status")) {
      // With exceptions turned off, a malformed body parses to a discarded value. That is not an
      // object, so the entry is passed over.
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.contains("status")) out.push_back(body["status"]);
    }
    return out;
  }
  // The failure report's body, or null.
  nlohmann::json failure_report(const std::string& tid) {
    // Returns the first failed report if there are several. On a null result, value() throws a
    // type error, so a test that reads a field from a report that was not sent fails there.
    for (auto& e : requests_to("PATCH", "/api/transfers/" + tid + "/status")) {
      auto body = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("status", "") == "failed") return body;
    }
    return nullptr;
  }
  // For tid "t-1" and destination /d/f.bin this is /d/.t-1.f.bin.tmp, in the same folder as the
  // destination.
  fs::path temp_of(const fs::path& dest, const std::string& tid) {
    return dest.parent_path() / ("." + tid + "." + dest.filename().string() + ".tmp");
  }
  fs::path sidecar_of(const fs::path& dest, const std::string& tid) {
    return dest.parent_path() / ("." + tid + "." + dest.filename().string() + ".progress");
  }
};

inline constexpr char kLogFilter[] = "tarnbeck_core=debug";

// The acceptance cases run over both object stores: the stand-in's own signed store, and s3rver
// on loopback behind SigV4 URLs that the stand-in presigns. Faults are only injected on the
// stand-in's store (s3rver cannot), so those cases stay in ObjectStoreReceiveTest.
using testing::Store;
using testing::store_name;

class ObjectStoreReceiveOverStoresTest : public testing::OverStores<ObjectStoreReceiveTest> {
 protected:
  // The chunk indices the receiver asked the cloud to presign since journal entry |from|.
  std::vector<std::uint32_t> presigned_chunks(std::size_t from = 0) {
    std::vector<std::uint32_t> out;
    auto all = requests_to("POST", "/api/storage/r2/presign-download");
    // |from| is an index into the presign requests that requests_to kept, not into the whole
    // journal: with from = 2 the first two presign requests are left out. A value past the end
    // gives an empty list.
    for (std::size_t i = from; i < all.size(); ++i) {
      auto body = nlohmann::json::parse(all[i].value("body", "{}"), nullptr, false);
      if (!body.is_object() || !body.contains("indices")) continue;
      // Repeats are kept and the order is that of the requests, so a chunk asked for twice appears
      // twice.
      for (auto& v : body["indices"]) out.push_back(v.get<std::uint32_t>());
    }
    return out;
  }
};

}  // namespace tarnbeck::objectstore::receive_test
