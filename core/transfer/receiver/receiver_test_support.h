// Fixture of the receiver tests: a share in a temporary folder, a loaded peer gate that admits
// one peer, and a receiver with a small blocking pool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/base/blake3_hasher.h"
#include "core/peer/identity_key.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer::testing {

namespace fs = std::filesystem;
using protocols::TransferRequest;
using protocols::TransferResponse;

// The key pair is generated anew on each call, so the id differs from run to run and a test has to
// compare with the returned value.
inline p2p::PeerId new_peer() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key.has_value());
  return p2p::PeerId::from_public_key(key->public_key());
}

inline std::string b3(std::string_view data) { return blake3_hex(blake3(data)); }

// A file that cannot be opened reads as "", the same as an empty one, so a test that cares about
// the difference checks for existence as well.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are made first, since opening an output stream does not create them; a
// file already there is replaced.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended.
inline boost::asio::awaitable<bool> register_share_task(std::shared_ptr<p2p::ShareTable> shares,
                                                        p2p::LocalShare share) {
  co_await shares->register_share(std::move(share));
  co_return true;
}

inline std::string error_of(const TransferResponse& r) { return r.error.value_or(""); }

// Both peer_a_ and peer_b_ are paired, so a request from the second about a transfer of the first
// gets past the gate and meets the ownership check.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_root_ = dir_ / "share";
    fs::create_directories(share_root_);
    shares_ = std::make_shared<p2p::ShareTable>();
    testkit::run_sync(
        register_share_task(shares_, p2p::LocalShare{"s1", "Share", share_root_.string()}));
    gate_ = std::make_shared<p2p::PeerGate>();
    gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{peer_a_, peer_b_});
    receiver_ = make_receiver();
  }

  // Each call builds a receiver of its own over the same shares, gate and pool. It has to be held
  // by a shared_ptr, because dispatch calls shared_from_this.
  std::shared_ptr<TransferReceiver> make_receiver() {
    auto r = std::make_shared<TransferReceiver>(shares_, std::nullopt, pool_);
    r->set_peer_gate(gate_);
    return r;
  }

  // Goes straight to dispatch, where the peer is optional, so a test can also send a request with
  // no peer identity.
  TransferResponse send(std::optional<p2p::PeerId> peer, TransferRequest request) {
    return testkit::run_sync(receiver_->dispatch(std::move(peer), std::move(request)));
  }
  TransferResponse send(TransferRequest request) { return send(peer_a_, std::move(request)); }

  static protocols::TransferInitiate initiate(std::string id, std::string_view content,
                                              std::uint32_t chunk_size,
                                              std::string file_name = "file.bin",
                                              std::string dest_path = "inbox") {
    protocols::TransferInitiate r;
    r.transfer_id = std::move(id);
    r.dest_share_id = "s1";
    r.dest_path = std::move(dest_path);
    r.file_name = std::move(file_name);
    r.file_size = content.size();
    r.chunk_size = chunk_size;
    r.total_chunks = chunk_count_for(content.size(), 1, chunk_size);
    r.checksum = b3(content);
    return r;
  }

  static protocols::TransferChunk chunk(std::string id, std::string_view content,
                                        std::uint32_t chunk_size, std::uint32_t index) {
    protocols::TransferChunk c;
    c.transfer_id = std::move(id);
    c.chunk_index = index;
    // The start is clamped because substr throws when it lies past the end. With 131074 bytes in
    // chunks of 65536, index 2 starts at 131072 and gives 2 bytes, while index 3 is clamped from
    // 196608 to 131074 and gives an empty chunk.
    const std::size_t begin =
        std::min(content.size(), static_cast<std::size_t>(index) * chunk_size);
    const std::string_view piece = content.substr(begin, chunk_size);
    c.data = Bytes(piece.begin(), piece.end());
    return c;
  }

  static protocols::TransferComplete complete(std::string id, std::string checksum) {
    return protocols::TransferComplete{std::move(id), std::move(checksum)};
  }

  // Delivers |content| whole through |request|: the Initiate, every chunk in order and the
  // Complete, each answered with success.
  void deliver_whole(const protocols::TransferInitiate& request, std::string_view content) {
    // A failed ASSERT returns from this helper only, so the calling test goes on unless it checks
    // HasFatalFailure or wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(send(request).success);
    for (std::uint32_t i = 0; i < request.total_chunks; ++i) {
      ASSERT_TRUE(send(chunk(request.transfer_id, content, request.chunk_size, i)).success);
    }
    ASSERT_TRUE(send(complete(request.transfer_id, b3(content))).success);
  }

  fs::path inbox() const { return share_root_ / "inbox"; }
  TempPaths temp_paths(std::string_view id, std::string_view name = "file.bin") const {
    return temp_paths_for(inbox(), id, name);
  }

  // Members are destroyed in reverse order of declaration, so the fixture lets go of the receiver
  // first and of the temporary folder last. Keep dir_ at the top.
  testkit::TempDir dir_;
  fs::path share_root_;
  std::shared_ptr<p2p::ShareTable> shares_;
  std::shared_ptr<p2p::PeerGate> gate_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 64);
  p2p::PeerId peer_a_ = new_peer();
  p2p::PeerId peer_b_ = new_peer();
  std::shared_ptr<TransferReceiver> receiver_;
};

}  // namespace tarnbeck::transfer::testing
