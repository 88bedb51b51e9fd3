#include "core/transfer/receiver/transfer_receiver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "core/base/async/spawn.h"
#include "core/cloud/api_client.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receipt_store.h"
#include "core/transfer/receiver/receiver_test_content.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "testing/cloud_stand_in.h"

namespace tarnbeck::transfer::testing {
namespace {

namespace asio = boost::asio;

// ------------------------------------------------------------------ admission

TEST_F(ReceiverTest, InitiateFromPairedPeerPreparesTempFileAndSidecarBesideDestination) {
  auto answer = send(initiate("t1", kContent, kChunk));
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(answer.data, protocols::TransferResponseData(protocols::TransferReady{true}));
  EXPECT_FALSE(answer.resume_from_chunk);
  ASSERT_TRUE(answer.negotiated_params);

  const TempPaths paths = temp_paths("t1");
  EXPECT_EQ(paths.temp.parent_path(), inbox());
  EXPECT_TRUE(fs::exists(paths.temp));
  auto record = load_transfer_progress(paths.sidecar);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->transfer_id, "t1");
  EXPECT_EQ(record->received_chunks, std::vector<bool>(3, false));
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
}

TEST_F(ReceiverTest, InitiationRefusals) {
  struct Case {
    const char* name;
    std::optional<p2p::PeerId> peer;
    bool install_gate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no peer identity", std::nullopt, true,
       "initiation refused: request path carried no peer identity"},
      {"no gate installed", peer_a_, false, "initiation refused: no peer gate installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = make_receiver();
    if (!c.install_gate) receiver_->set_peer_gate(nullptr);
    auto answer = send(c.peer, initiate("t1", kContent, kChunk));
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), c.error);
    EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  }
}

TEST_F(ReceiverTest, UnpairedPeerIsRefusedAfterTheGateWait) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = send(new_peer(), initiate("t1", kContent, kChunk));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(error_of(answer), "initiation refused: peer is not paired to this endpoint's account");
  EXPECT_FALSE(fs::exists(inbox()));
}

TEST_F(ReceiverTest, PeerPairedDuringTheWaitIsAdmitted) {
  const p2p::PeerId late = new_peer();
  asio::io_context io;
  std::optional<TransferResponse> answer;
  asio::co_spawn(io, receiver_->dispatch(late, initiate("t1", kContent, kChunk)),
                 [&](std::exception_ptr, TransferResponse r) { answer = std::move(r); });
  asio::steady_timer timer(io, std::chrono::milliseconds(200));
  timer.async_wait([&](auto) {
    gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{peer_a_, late});
  });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success) << error_of(*answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(ReceiverTest, DestinationOutsideTheShareIsRefused) {
  for (const char* dest : {"../outside", "inbox/../../outside", "a/..\\..\\b"}) {
    SCOPED_TRACE(dest);
    auto answer = send(initiate("t1", kContent, kChunk, "file.bin", dest));
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), "Invalid destination path: Path traversal attempt detected");
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
}

TEST_F(ReceiverTest, InconsistentChunkPlanIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::uint64_t file_size;
    std::uint32_t chunk_size;
    std::uint32_t total_chunks;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a flag per announced chunk", 10, kChunk, 4000000000u,
       "Invalid chunk plan: 4000000000 chunks of 65536 bytes do not cover 10 bytes (expected 1)"},
      {"tiny chunks", 1u << 20, 16, 65536,
       "Invalid chunk plan: chunk size 16 is below the minimum of 65536 bytes"},
      {"too few chunks for the size", 10 * std::uint64_t{kChunk}, kChunk, 2,
       "Invalid chunk plan: 2 chunks of 65536 bytes do not cover 655360 bytes (expected 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = initiate("t1", kContent, kChunk);
    request.file_size = c.file_size;
    request.chunk_size = c.chunk_size;
    request.total_chunks = c.total_chunks;
    auto answer = send(request);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), c.error);
  }
  EXPECT_FALSE(fs::exists(inbox()));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
  // With capabilities the plan is the negotiated one, whatever the request announced.
  auto negotiated = initiate("t1", kContent, 16);
  negotiated.total_chunks = 4000000000u;
  negotiated.sender_capabilities = config::PeerCapabilities{2, kChunk, false};
  auto answer = send(negotiated);
  ASSERT_TRUE(answer.success) << error_of(answer);
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kPending, 0, 3}));
}

TEST_F(ReceiverTest, LinkInsideTheShareCannotLeadOutOfIt) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", share_root_ / "link");
  auto answer = send(initiate("t1", kContent, kChunk, "file.bin", "link"));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(error_of(answer), "Invalid destination path: Path is outside Share boundary");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// What a folder holds: each entry's name with its content (files) or "<dir>" / "<link>".
std::map<std::string, std::string> folder_listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      out[name] = "<link>";
    } else if (e.is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = read_text(e.path());
    }
  }
  return out;
}

// A local user with write access to the share moves the destination folder out of it and puts
// a link to it in its place, after the transfer was checked and started: later sidecar saves,
// the final rename and the clean-up must not follow the link.
TEST_F(ReceiverTest, DestinationSwappedForALinkAfterInitiateIsNeverWrittenThrough) {
  for (const bool before_chunks : {true, false}) {
    SCOPED_TRACE(before_chunks ? "swapped before the chunks" : "swapped before Complete");
    const std::string id = before_chunks ? "early" : "late";
    const fs::path outside = dir_ / ("outside-" + id);
    fs::create_directories(outside);
    ASSERT_TRUE(send(initiate(id, kContent, kChunk)).success);
    auto swap = [&] {
      fs::rename(inbox(), outside / "inbox");
      fs::create_directory_symlink(outside / "inbox", inbox());
      write_text(outside / "inbox" / "file.bin", "not the share's file");
    };
    if (before_chunks) swap();
    for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk(id, kContent, kChunk, i)).success);
    if (!before_chunks) swap();
    const auto before = folder_listing(outside / "inbox");

    auto answer = send(complete(id, b3(kContent)));
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), "Failed to finalize file: Not a directory");
    // Nothing outside the share changed: no file renamed or written there, no sidecar saved
    // there, nothing removed there.
    EXPECT_EQ(folder_listing(outside / "inbox"), before);
    EXPECT_EQ(read_text(outside / "inbox" / "file.bin"), "not the share's file");
    if (before_chunks) {
      // The sidecar stayed as Initiate wrote it: no chunk was recorded through the link.
      auto record = load_transfer_progress(outside / "inbox" / temp_paths(id).sidecar.filename());
      ASSERT_TRUE(record);
      EXPECT_EQ(record->received_chunks, std::vector<bool>(3, false));
    }
    ASSERT_TRUE(send(protocols::TransferCancel{id, std::nullopt}).success);
    EXPECT_EQ(folder_listing(outside / "inbox"), before);
    fs::remove(inbox());
  }
}

TEST_F(ReceiverTest, UnknownShareIsRefused) {
  auto request = initiate("t1", kContent, kChunk);
  request.dest_share_id = "nope";
  EXPECT_EQ(error_of(send(request)), "Destination Share not found");
}

TEST_F(ReceiverTest, FollowUpsAreTakenOnlyFromTheInitiatingPeer) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  const std::string refusal = "transfer t1 was initiated by a different peer";
  const std::vector<TransferRequest> follow_ups = {
      chunk("t1", kContent, kChunk, 0),
      complete("t1", b3(kContent)),
      protocols::TransferCancel{"t1", std::nullopt},
      protocols::TransferStatusRequest{"t1"},
      protocols::TransferEnableDirectPack{"t1", 2},
  };
  for (const auto& r : follow_ups) {
    auto answer = send(peer_b_, r);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), refusal);
  }
  // Another paired peer cannot re-initiate it either.
  EXPECT_EQ(error_of(send(peer_b_, initiate("t1", kContent, kChunk))), refusal);
  // The bulk stream is refused before any chunk data is read.
  EXPECT_EQ(receiver_->admit_bulk(peer_b_, "t1"), refusal);
  EXPECT_EQ(receiver_->admit_bulk(peer_a_, "unknown"), "Transfer not found");
  EXPECT_EQ(receiver_->admit_bulk(peer_a_, "t1"), std::nullopt);
  // Nothing of the transfer changed.
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kPending, 0, 3}));
}

// A peer that opens transfer after transfer and never ends them is held to a number of live
// ones: the next new one is refused without a file made for it, while its live ones resume,
// other peers go on, and a transfer that ends makes room.
TEST_F(ReceiverTest, APeerHoldsAtMostTheCapOfLiveTransfers) {
  for (std::size_t i = 0; i < kMaxLiveTransfersPerPeer; ++i) {
    const std::string id = fmt::format("live-{}", i);
    ASSERT_TRUE(send(initiate(id, kContent, kChunk, id + ".bin")).success) << id;
  }
  const std::string refusal =
      fmt::format("Too many live transfers from this peer (at most {})", kMaxLiveTransfersPerPeer);
  EXPECT_EQ(error_of(send(initiate("one-more", kContent, kChunk, "one-more.bin"))), refusal);
  auto folder = initiate("one-more-folder", kContent, kChunk, "folder");
  folder.total_chunks = 0;
  EXPECT_EQ(error_of(send(folder)), refusal);
  EXPECT_FALSE(receiver_->lookup_active_transfer("one-more"));
  EXPECT_FALSE(fs::exists(temp_paths("one-more", "one-more.bin").temp));

  EXPECT_TRUE(send(initiate("live-3", kContent, kChunk, "live-3.bin")).success) << "a resume";
  EXPECT_TRUE(send(peer_b_, initiate("from-b", kContent, kChunk, "from-b.bin")).success);
  ASSERT_TRUE(send(protocols::TransferCancel{"live-3", std::nullopt}).success);
  EXPECT_TRUE(send(initiate("one-more", kContent, kChunk, "one-more.bin")).success);
}

TEST_F(ReceiverTest, ChunksWithoutPeerIdentitySkipTheBinding) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  auto answer = send(std::nullopt, chunk("t1", kContent, kChunk, 1));
  EXPECT_TRUE(answer.success) << error_of(answer);
}

// ------------------------------------------------------------------ chunks and completion

TEST_F(ReceiverTest, OutOfOrderChunksCompleteToTheSourceChecksum) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  for (std::uint32_t i : {2u, 0u, 1u}) {
    auto answer = send(chunk("t1", kContent, kChunk, i));
    ASSERT_TRUE(answer.success) << error_of(answer);
    EXPECT_EQ(answer.data, protocols::TransferResponseData(protocols::TransferChunkAck{i, true}));
  }
  auto done = send(complete("t1", b3(kContent)));
  ASSERT_TRUE(done.success) << error_of(done);
  EXPECT_EQ(done.data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(kContent)}));
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
  EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  EXPECT_FALSE(fs::exists(temp_paths("t1").sidecar));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
  // Completed within the request: nothing is retained.
  EXPECT_EQ(error_of(send(complete("t1", b3(kContent)))), "Transfer not found");
}

// Within the request, the receiver tells the cloud of a completed bundle (its sender knows only
// of the bundle file) but not of a single file, which its sender reports itself. A request runs
// until its detached work has ended, so the journal is whole when the answer is back.
TEST_F(ReceiverTest, OnlyABundleCompletedWithinTheRequestIsReportedToTheCloud) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  const nlohmann::json ok = {{"status", 200},
                             {"json", {{"success", true}, {"data", nlohmann::json::object()}}}};
  ASSERT_TRUE((*cloud)->script("PATCH", "/api/transfers/*/status", {ok, ok}));
  cloud::ApiClient api = cloud::new_api_client((*cloud)->base_url());
  receiver_->set_completion_context(
      CompletionContext{(*cloud)->base_url(), std::string("endpoint-token"), api.transport()});

  ASSERT_TRUE(send(initiate("single", kContent, kChunk)).success);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(chunk("single", kContent, kChunk, i)).success);
  }
  auto single = send(complete("single", b3(kContent)));
  ASSERT_TRUE(single.success) << error_of(single);

  const std::string packed = "alphabravo!";
  auto bundle = initiate("packed", packed, kChunk, "bundle");
  bundle.bundle_manifest = write_bundle_entries({{"d/a.txt", 5}, {"b.txt", 6}});
  ASSERT_TRUE(send(bundle).success);
  ASSERT_TRUE(send(chunk("packed", packed, kChunk, 0)).success);
  auto unpacked = send(complete("packed", b3(packed)));
  ASSERT_TRUE(unpacked.success) << error_of(unpacked);
  EXPECT_EQ(read_text(inbox() / "d" / "a.txt"), "alpha");

  auto journal = (*cloud)->journal();
  ASSERT_TRUE(journal) << journal.error().to_string();
  std::vector<std::string> reported;
  for (const auto& entry : *journal) {
    if (entry.value("method", "") == "PATCH") reported.push_back(entry.value("path", ""));
  }
  EXPECT_EQ(reported, std::vector<std::string>{"/api/transfers/packed/status"});
}

TEST_F(ReceiverTest, ChunkRefusalsAndDuplicates) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  EXPECT_EQ(error_of(send(chunk("t1", kContent, kChunk, 3))), "Invalid chunk index");
  EXPECT_EQ(error_of(send(chunk("nope", kContent, kChunk, 0))), "Transfer not found");

  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 0)).success);
  // A second copy with other bytes is acknowledged and changes nothing.
  auto copy = chunk("t1", kContent, kChunk, 0);
  copy.data = to_bytes("XXXX");
  auto again = send(copy);
  EXPECT_TRUE(again.success);
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kInProgress, 1, 3}));
  for (std::uint32_t i : {1u, 2u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  EXPECT_TRUE(send(complete("t1", b3(kContent))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
}

TEST_F(ReceiverTest, WrongFinalChecksumRemovesPartialDataAndKeepsTheOlderFile) {
  write_text(inbox() / "file.bin", "older version");
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  // The same digest in upper case is a different checksum.
  std::string upper = b3(kContent);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto answer = send(complete("t1", upper));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(error_of(answer), "Final checksum mismatch");
  EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  EXPECT_FALSE(fs::exists(temp_paths("t1").sidecar));
  EXPECT_EQ(read_text(inbox() / "file.bin"), "older version");
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
}

TEST_F(ReceiverTest, IncompleteTransferKeepsItsDataForAResume) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 0)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 1)).success);
  EXPECT_EQ(error_of(send(complete("t1", b3(kContent)))), "Incomplete transfer: 2/3 chunks");
  // The sidecar now records both chunks; a new Initiate resumes at the third.
  auto again = send(initiate("t1", kContent, kChunk));
  ASSERT_TRUE(again.success);
  EXPECT_EQ(again.resume_from_chunk, 2u);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 2)).success);
  EXPECT_TRUE(send(complete("t1", b3(kContent))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
}

TEST_F(ReceiverTest, DirectoryInTheWayIsAConflictAndKeepsTheReceivedData) {
  fs::create_directories(inbox() / "file.bin" / "inner");
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  auto answer = send(complete("t1", b3(kContent)));
  EXPECT_EQ(error_of(answer),
            "[code:dest_name_conflict] A folder or file with the same name already exists at the "
            "destination, so \"file.bin\" couldn't be saved. Remove or rename it and try the "
            "transfer again.");
  EXPECT_EQ(read_text(temp_paths("t1").temp), kContent);
  EXPECT_TRUE(fs::is_directory(inbox() / "file.bin" / "inner"));
}

TEST_F(ReceiverTest, AsynchronousCompletionAnswersCompletedWhenVerifiedWithinTheWait) {
  // A bound no loaded machine reaches: the answer comes as soon as the verifier ends.
  receiver_->set_complete_answer_wait_for_testing(std::chrono::minutes(1));
  auto request = initiate("t1", kContent, kChunk);
  request.supports_async_complete = true;
  ASSERT_TRUE(send(request).success);
  for (std::uint32_t i : {1u, 2u, 0u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  auto first = send(complete("t1", b3(kContent)));
  EXPECT_EQ(first.data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(kContent)}));
  // The file is in place, the transfer released, and its receipt answers a repeated Complete.
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
  EXPECT_FALSE(receiver_->lookup_active_transfer("t1"));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
  auto again = send(complete("t1", b3(kContent)));
  EXPECT_EQ(again.data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(kContent)}));
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kCompleted, 3, 3}));
  // A repeated Initiate goes straight to Complete; another peer is refused.
  EXPECT_EQ(send(initiate("t1", kContent, kChunk)).resume_from_chunk, 3u);
  EXPECT_EQ(error_of(send(peer_b_, complete("t1", b3(kContent)))),
            "transfer t1 was initiated by a different peer");
}

// Occupies one thread of |pool| until |gate| is unlocked.
asio::awaitable<void> hold_pool_thread(BlockingPool& pool, std::shared_mutex& gate) {
  auto job = [&gate] { std::shared_lock wait(gate); };
  co_await pool.run(std::move(job));
}

TEST_F(ReceiverTest, AsynchronousCompletionAnswersVerifyingWhenTheVerifierTakesLonger) {
  auto request = initiate("t1", kContent, kChunk);
  request.supports_async_complete = true;
  ASSERT_TRUE(send(request).success);
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  // Both pool threads are held until the answer is in, so the verifier cannot end before it.
  std::shared_mutex gate;
  std::unique_lock closed(gate);
  asio::io_context io;
  spawn_detached(io.get_executor(), hold_pool_thread(*pool_, gate), "pool holder");
  spawn_detached(io.get_executor(), hold_pool_thread(*pool_, gate), "pool holder");
  std::optional<TransferResponse> answer;
  asio::co_spawn(io, receiver_->dispatch(peer_a_, complete("t1", b3(kContent))),
                 [&](std::exception_ptr, TransferResponse r) {
                   answer = std::move(r);
                   closed.unlock();
                 });
  io.run();  // to the verifier's end
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, protocols::TransferResponseData(protocols::TransferVerifying{true}));
  // The verifier went on after the answer: the sender's next poll gets the receipt.
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
  EXPECT_FALSE(receiver_->lookup_active_transfer("t1"));
  EXPECT_EQ(send(complete("t1", b3(kContent))).data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(kContent)}));
}

TEST_F(ReceiverTest, AsynchronousFailureStaysInTheTableUntilReinitiated) {
  write_text(inbox() / "file.bin", "older version");
  auto request = initiate("t1", kContent, kChunk);
  request.supports_async_complete = true;
  ASSERT_TRUE(send(request).success);
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
  send(complete("t1", b3("something else")));
  EXPECT_EQ(error_of(send(complete("t1", b3("something else")))), "Final checksum mismatch");
  EXPECT_EQ(error_of(send(protocols::TransferStatusRequest{"t1"})), "Final checksum mismatch");
  EXPECT_EQ(read_text(inbox() / "file.bin"), "older version");
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  // A new Initiate replaces the failed state and starts from nothing.
  auto fresh = send(request);
  ASSERT_TRUE(fresh.success);
  EXPECT_FALSE(fresh.resume_from_chunk);
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
}

TEST_F(ReceiverTest, ARestartedReceiverStillKnowsWhatItDelivered) {
  // Both ends stop after the file was saved but before the sender learnt it; the sender then
  // repeats its Initiate.
  const fs::path store = dir_ / "received-transfers";
  receiver_->set_receipt_store(store);
  auto request = initiate("t1", kContent, kChunk);
  request.supports_async_complete = true;
  ASSERT_NO_FATAL_FAILURE(deliver_whole(request, kContent));
  ASSERT_EQ(read_text(inbox() / "file.bin"), kContent);

  receiver_.reset();
  receiver_ = make_receiver();
  receiver_->set_receipt_store(store);
  const auto again = send(request);
  ASSERT_TRUE(again.success) << error_of(again);
  EXPECT_EQ(again.resume_from_chunk, 3u);  // nothing left to send
  EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  EXPECT_EQ(send(complete("t1", b3(kContent))).data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3(kContent)}));
  EXPECT_EQ(error_of(send(peer_b_, request)), "transfer t1 was initiated by a different peer");
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);

  // A receiver without the store starts such a transfer over.
  receiver_ = make_receiver();
  EXPECT_FALSE(send(request).resume_from_chunk);
}

// ------------------------------------------------------------------ resume

TEST_F(ReceiverTest, RestartedReceiverResumesFromTheSidecar) {
  // 250 chunks sent in a burst, far from the hundredth chunk after the save of chunk 100 and
  // well within a second: every chunk written is on record all the same.
  const std::string content = numbered_bytes(250 * kChunk);
  ASSERT_TRUE(send(initiate("t1", content, kChunk)).success);
  for (std::uint32_t i = 0; i <= 150; ++i) {
    ASSERT_TRUE(send(chunk("t1", content, kChunk, i)).success);
  }
  // The process ends; a new receiver sees only the files.
  receiver_.reset();
  receiver_ = make_receiver();
  auto answer = send(initiate("t1", content, kChunk));
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(answer.resume_from_chunk, 151u);
  for (std::uint32_t i = 151; i < 250; ++i) {
    ASSERT_TRUE(send(chunk("t1", content, kChunk, i)).success);
  }
  auto done = send(complete("t1", b3(content)));
  ASSERT_TRUE(done.success) << error_of(done);
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
}

TEST_F(ReceiverTest, LargeChunksSaveProgressByBytesWrittenNotOnlyEveryHundredChunks) {
  // 64 MiB chunks: chunks 1 to 4 are 256 MiB after the save of chunk 0, so chunk 4 saves at
  // the latest.
  constexpr std::uint32_t kLarge = 64u << 20;
  protocols::TransferInitiate request;
  request.transfer_id = "big";
  request.dest_share_id = "s1";
  request.dest_path = "inbox";
  request.file_name = "big.bin";
  request.file_size = 6ull * kLarge;
  request.chunk_size = kLarge;
  request.total_chunks = 6;
  ASSERT_TRUE(send(request).success);
  for (std::uint32_t i = 0; i < 5; ++i) {
    protocols::TransferChunk c;
    c.transfer_id = "big";
    c.chunk_index = i;
    c.data = Bytes(kLarge, static_cast<std::uint8_t>('a' + i));
    ASSERT_TRUE(send(std::move(c)).success);
  }
  // The process ends before chunk 5; a new receiver sees only the files.
  receiver_.reset();
  receiver_ = make_receiver();
  auto answer = send(request);
  ASSERT_TRUE(answer.success) << error_of(answer);
  // A save also falls due once a second, and resets the count of bytes: on a slow machine one
  // may come between, and then fewer than four chunks follow the last save. Without the count
  // of bytes only chunk 0 would be saved.
  EXPECT_GE(answer.resume_from_chunk, 2u);
  auto record = load_transfer_progress(temp_paths("big", "big.bin").sidecar);
  ASSERT_TRUE(record);
  std::vector<bool> saved(6, false);
  for (std::uint32_t i = 0; i < answer.resume_from_chunk && i < 6; ++i) saved[i] = true;
  EXPECT_EQ(record->received_chunks, saved);
  ASSERT_TRUE(send(protocols::TransferCancel{"big", std::nullopt}).success);
}

TEST_F(ReceiverTest, SidecarOfAnotherChunkPlanIsIgnored) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 0)).success);
  receiver_ = make_receiver();
  auto answer = send(initiate("t1", kContent, 2 * kChunk));
  ASSERT_TRUE(answer.success);
  EXPECT_FALSE(answer.resume_from_chunk);
  EXPECT_EQ(fs::file_size(temp_paths("t1").temp), 0u);
}

TEST_F(ReceiverTest, RepeatedInitiateResumesTheLiveTransfer) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 0)).success);
  auto again = send(initiate("t1", kContent, kChunk));
  EXPECT_EQ(again.resume_from_chunk, 1u);
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
}

TEST_F(ReceiverTest, TransfersWhoseIdsLookAlikeKeepTheirOwnPartialFiles) {
  // Two ids that differ only in a character a file name cannot keep, same file, same folder.
  const std::string other(kContent.size(), 'z');
  ASSERT_TRUE(send(initiate("a.b", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("a.b", kContent, kChunk, 0)).success);
  ASSERT_TRUE(send(initiate("a_b", other, kChunk)).success);
  ASSERT_TRUE(send(chunk("a_b", other, kChunk, 0)).success);
  ASSERT_NE(temp_paths("a.b").temp, temp_paths("a_b").temp);
  // Neither start threw the other's partial file away; each holds only its own bytes.
  EXPECT_EQ(read_text(temp_paths("a.b").temp).substr(0, kChunk), kContent.substr(0, kChunk));
  EXPECT_EQ(read_text(temp_paths("a_b").temp).substr(0, kChunk), other.substr(0, kChunk));
  for (std::uint32_t i = 1; i < chunk_count_for(kContent.size(), 1, kChunk); ++i) {
    ASSERT_TRUE(send(chunk("a.b", kContent, kChunk, i)).success);
  }
  auto done = send(complete("a.b", b3(kContent)));
  ASSERT_TRUE(done.success) << error_of(done);
  EXPECT_EQ(read_text(inbox() / "file.bin"), kContent);
  EXPECT_TRUE(fs::exists(temp_paths("a_b").temp)) << "the other transfer's partial file went";
}

// A sender that restarts derives a fresh key for the same transfer: the receive goes on from
// the chunks already written, under the new key, for its initiator only.
TEST_F(ReceiverTest, ALaterSyncRunOfTheSameFileReplacesTheCutOffLeg) {
  // The source side stopped in the middle of a leg; its next run sends the file again under a
  // new id. The cut-off leg's partial goes then, not an hour later.
  const std::string content = numbered_bytes(4 * kChunk);
  ASSERT_TRUE(send(initiate("sync-large-old", content, kChunk)).success);
  ASSERT_TRUE(send(chunk("sync-large-old", content, kChunk, 0)).success);
  // Left alone: another file's leg, another peer's leg of the same file, a plain transfer.
  ASSERT_TRUE(send(initiate("sync-large-other", content, kChunk, "other.bin")).success);
  ASSERT_TRUE(send(peer_b_, initiate("sync-large-b", content, kChunk)).success);
  ASSERT_TRUE(send(initiate("plain", content, kChunk)).success);
  ASSERT_TRUE(fs::exists(temp_paths("sync-large-old").sidecar));

  ASSERT_TRUE(send(initiate("sync-large-new", content, kChunk)).success);
  EXPECT_FALSE(receiver_->lookup_active_transfer("sync-large-old"));
  EXPECT_FALSE(fs::exists(temp_paths("sync-large-old").temp));
  EXPECT_FALSE(fs::exists(temp_paths("sync-large-old").sidecar));
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"sync-large-other", "other.bin"},
                                                        {"sync-large-b", "file.bin"},
                                                        {"plain", "file.bin"},
                                                        {"sync-large-new", "file.bin"}}) {
    EXPECT_TRUE(receiver_->lookup_active_transfer(id)) << id;
    EXPECT_TRUE(fs::exists(temp_paths(id, name).temp)) << id;
  }
  EXPECT_EQ(receiver_->active_transfer_count(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(send(chunk("sync-large-new", content, kChunk, i)).success);
  }
  ASSERT_TRUE(send(complete("sync-large-new", b3(content))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
}

TEST_F(ReceiverTest, SenderBackWithANewKeyResumesUnderThatKey) {
  crypto::Key32 secret{};
  crypto::fill_random(secret);
  const std::string public_key = crypto::encode_base64(crypto::x25519_public_key(secret));
  receiver_ = std::make_shared<TransferReceiver>(shares_, secret, pool_);
  receiver_->set_peer_gate(gate_);
  const std::string content = numbered_bytes(5 * kChunk);
  auto keyed_initiate = [&](std::optional<p2p::PeerId> peer) {
    auto sender = crypto::derive_transfer_key(public_key, as_bytes(std::string_view("t1")));
    EXPECT_TRUE(sender.has_value());
    protocols::TransferInitiate request = initiate("t1", content, kChunk);
    request.sender_public_key = sender->ephemeral_public;
    return std::pair{send(std::move(peer), request), sender->key};
  };
  auto sealed_chunk = [&](const crypto::Key32& key, std::uint32_t index) {
    protocols::TransferChunk c = chunk("t1", content, kChunk, index);
    auto sealed = crypto::seal(key, c.data);
    EXPECT_TRUE(sealed.has_value());
    c.data = std::move(*sealed);
    return c;
  };

  auto [first, first_key] = keyed_initiate(peer_a_);
  ASSERT_TRUE(first.success) << error_of(first);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(sealed_chunk(first_key, i)).success);
  }
  // Another peer with a key of its own gets nothing of the transfer.
  auto [stranger, stranger_key] = keyed_initiate(peer_b_);
  EXPECT_FALSE(stranger.success);

  auto [again, new_key] = keyed_initiate(peer_a_);
  ASSERT_TRUE(again.success) << error_of(again);
  EXPECT_EQ(again.resume_from_chunk, 3u);
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  // Its chunks are on record again once the answer is out (written after the Initiate lock).
  std::optional<TransferProgressData> record = load_transfer_progress(temp_paths("t1").sidecar);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->received_chunks, (std::vector<bool>{true, true, true, false, false}));
  // The first attempt's key no longer opens chunks; the new one does.
  EXPECT_FALSE(send(sealed_chunk(first_key, 3)).success);
  for (std::uint32_t i = 3; i < 5; ++i) {
    auto sent = send(sealed_chunk(new_key, i));
    ASSERT_TRUE(sent.success) << error_of(sent);
  }
  auto done = send(complete("t1", b3(content)));
  ASSERT_TRUE(done.success) << error_of(done);
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
}

}  // namespace
}  // namespace tarnbeck::transfer::testing
