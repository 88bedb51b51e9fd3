// What the folder-receive tests share: a fixture over the cloud stand-in with helpers that
// send a folder through the real object-store backend (plain or sealed) or write a legacy
// manifest, run the receive and look at what it asked the store for; the same cases run over the
// stand-in's own store and over s3rver.
#pragma once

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
#include "core/objectstore/folder_receive.h"
#include "core/objectstore/stand_in_receive_fixture.h"
#include "core/objectstore/test_support.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/sender/send_folder.h"
#include "platform/files.h"
#include "testing/log_capture.h"

namespace tarnbeck::objectstore::folder_test {

namespace fs = std::filesystem;
using testkit::run_sync;
using transfer::BundleEntry;

inline constexpr char kLogFilter[] = "tarnbeck_core=debug";

inline std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

inline std::string b3(std::string_view data) { return blake3_hex(blake3(data)); }
inline std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }
inline void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A tree of |files| files in nested folders, a few of them empty and a few larger than a chunk.
inline void make_tree(const fs::path& root, int files, unsigned seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    fs::path rel = fmt::format("d{}/e{}/f{}.bin", i % 7, i % 3, i);
    std::size_t size = i % 50 == 0 ? 0 : (i % 40 == 1 ? 70000 + i : rng() % 3000);
    write(root / rel, random_bytes(size, rng));
  }
}

// Every regular file below |root| with its contents, keyed by relative path.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read(e.path());
  }
  return out;
}

inline bool same_tree(const fs::path& a, const fs::path& b) {
  const std::string cmd = "diff -r '" + a.string() + "' '" + b.string() + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Bundle {
  std::vector<BundleEntry> entries;
  std::vector<transfer::FileSegment> segments;  // the bundle stream, file by file
  std::string content;
};

inline Bundle bundle_of(const fs::path& folder, std::string_view name) {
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

class ObjectStoreFolderTest : public testing::StandInReceiveTest {
 protected:
  void record(const std::string& tid) { StandInReceiveTest::record(tid, "Photos"); }
  void put_object(const std::string& key, const std::string& body) {
    auto url = cloud().presign("PUT", key, std::chrono::seconds(900));
    ASSERT_TRUE(url);
    auto r = cloud().request("PUT", *url, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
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
};

// The cases below run over both object stores: the stand-in's own signed store, and s3rver on
// loopback behind SigV4 URLs that the stand-in presigns. Faults (stalled downloads) are only
// injected on the stand-in's store, which s3rver never sees, so those cases stay on
// ObjectStoreFolderTest.
using testing::Store;
using testing::store_name;

class ObjectStoreFolderOverStoresTest : public testing::OverStores<ObjectStoreFolderTest> {
 protected:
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

inline boost::asio::awaitable<Result<FileReceiveOutcome>> receive_as_task(
    const R2ReceiveContext* ctx, FolderReceiveInputs in) {
  FileReceiveOutcome out = co_await r2_receive_folder(*ctx, std::move(in));
  co_return out;
}

}  // namespace tarnbeck::objectstore::folder_test
