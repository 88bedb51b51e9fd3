#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <shared_mutex>

#include "core/base/async/spawn.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receipt_store.h"
#include "core/transfer/receiver/receiver_test_content.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::transfer::testing {
namespace {

namespace asio = boost::asio;

// ------------------------------------------------------------------ direct-pack, cancel, status

TEST_F(ReceiverTest, EnableDirectPackStartsOverInAStagingDirectory) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 0)).success);
  EXPECT_EQ(error_of(send(protocols::TransferEnableDirectPack{"t1", 0})),
            "Direct-pack total_chunks must be non-zero");
  auto answer = send(protocols::TransferEnableDirectPack{"t1", 2});
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  EXPECT_FALSE(fs::exists(temp_paths("t1").sidecar));
  EXPECT_TRUE(fs::is_directory(inbox() / ".tarnbeck-direct-pack-t1"));
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kPending, 0, 2}));
  // Twice: the staging directory is made afresh, the count stays one.
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"t1", 3}).success);
  EXPECT_TRUE(fs::is_directory(inbox() / ".tarnbeck-direct-pack-t1"));
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  ASSERT_TRUE(send(protocols::TransferCancel{"t1", "stop"}).success);
  EXPECT_FALSE(fs::exists(inbox() / ".tarnbeck-direct-pack-t1"));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
}

TEST_F(ReceiverTest, CancelRemovesTheTransferAndItsFiles) {
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 1)).success);
  ASSERT_TRUE(send(protocols::TransferCancel{"t1", std::nullopt}).success);
  EXPECT_FALSE(fs::exists(temp_paths("t1").temp));
  EXPECT_FALSE(fs::exists(temp_paths("t1").sidecar));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
  EXPECT_EQ(error_of(send(chunk("t1", kContent, kChunk, 0))), "Transfer not found");
  EXPECT_EQ(error_of(send(protocols::TransferStatusRequest{"t1"})), "Transfer not found");
  // Cancelling again, or something unknown, still succeeds.
  EXPECT_TRUE(send(protocols::TransferCancel{"t1", std::nullopt}).success);
}

// Whether this process holds a file below |dir| open.
bool holds_open_below(const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    const fs::path target = fs::read_symlink(fd.path(), link);
    if (!link && target.string().starts_with(prefix)) return true;
  }
  return false;
}

// A Cancel closes the transfer's files at once, even while something still holds its state (a
// data-channel stream of a sender that gave up): nothing of it stays open below the share, and
// nothing of it comes back.
TEST_F(ReceiverTest, CancelClosesTheFilesOfAReceiveStillHeld) {
  for (const bool direct_pack : {false, true}) {
    SCOPED_TRACE(direct_pack ? "direct pack" : "temporary file");
    ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
    ASSERT_TRUE(send(chunk("t1", kContent, kChunk, 1)).success);
    if (direct_pack) {
      ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"t1", 2}).success);
    }
    auto held = receiver_->lookup_active_transfer("t1");
    ASSERT_TRUE(held);
    ASSERT_TRUE(holds_open_below(inbox()));
    ASSERT_TRUE(send(protocols::TransferCancel{"t1", "source changed during transfer"}).success);
    EXPECT_FALSE(holds_open_below(inbox()));
    EXPECT_FALSE(static_cast<bool>(held->temp_file));
    EXPECT_TRUE(fs::is_empty(inbox())) << fs::directory_iterator(inbox())->path();
    held.reset();
  }
}

// A peer's pack count is refused before per-pack state is sized by it: 4,294,967,295 packs for a
// file of a few bytes would cost gigabytes of flags and manifest slots.
TEST_F(ReceiverTest, EnableDirectPackRefusesACountTheTransferCannotTake) {
  const auto plain = initiate("t1", kContent, kChunk);
  ASSERT_TRUE(send(plain).success);
  const std::string refused = error_of(send(protocols::TransferEnableDirectPack{"t1", UINT32_MAX}));
  EXPECT_EQ(refused.rfind("Direct-pack total_chunks 4294967295 exceeds the ", 0), 0u) << refused;
  // The transfer is left as it was.
  EXPECT_TRUE(fs::exists(temp_paths("t1").temp));
  EXPECT_FALSE(fs::exists(inbox() / ".tarnbeck-direct-pack-t1"));
  auto status = send(protocols::TransferStatusRequest{"t1"});
  EXPECT_EQ(status.data, protocols::TransferResponseData(protocols::TransferStatusData{
                             protocols::TransferStatus::kPending, 0, plain.total_chunks}));

  // A bundle of many empty files may take one pack per file, and no more.
  auto bundle = initiate("t2", "", kChunk, "F");
  std::vector<BundleEntry> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back({"F/" + std::to_string(i), 0});
  bundle.bundle_manifest = write_bundle_entries(entries);
  ASSERT_TRUE(send(bundle).success);
  EXPECT_FALSE(send(protocols::TransferEnableDirectPack{"t2", 3001}).success);
  EXPECT_TRUE(send(protocols::TransferEnableDirectPack{"t2", 3000}).success);
  ASSERT_TRUE(send(protocols::TransferCancel{"t2", std::nullopt}).success);
}

// A folder registered without chunks is itself the transfer's destination. Switched to packs, it
// would stage them in the folder that holds it and commit them there: for the share's root, that
// is beside the share. The peer here goes on as if the switch were taken, staging a pack named
// "victim.txt" and completing with its checksum.
TEST_F(ReceiverTest, AFolderRegisteredWithoutChunksTakesNoPacks) {
  const fs::path victim = dir_ / "victim.txt";
  for (const char* dest : {"", "."}) {
    SCOPED_TRACE(std::string("destPath \"") + dest + "\"");
    write_text(victim, "ORIGINAL");
    auto folder = initiate("pf", "OWNED", kChunk, "Drop", dest);
    folder.total_chunks = 0;
    ASSERT_TRUE(send(folder).success);
    const auto switched = send(protocols::TransferEnableDirectPack{"pf", 1});
    EXPECT_EQ(error_of(switched),
              "Direct-pack is not available for a folder transfer without chunks");
    if (switched.success) {
      // The pack as the data channel would have written and recorded it.
      auto state = receiver_->lookup_active_transfer("pf");
      ASSERT_TRUE(state);
      write_text(state->temp_path / "victim.txt", "OWNED");
      {
        std::lock_guard lock(state->direct_pack_manifests.mu);
        (*state->direct_pack_manifests.value)[0] = R"([{"path":"victim.txt","size":5}])";
      }
      state->received[0].store(kChunkRecorded);
      state->received_count.store(1);
      state->bytes_done.store(5);
    }
    (void)send(complete("pf", b3("OWNED")));
    (void)send(protocols::TransferCancel{"pf", std::nullopt});
    EXPECT_EQ(read_text(victim), "ORIGINAL");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tarnbeck-direct-pack-"))
          << entry.path();
    }
  }
}

// A transfer whose destination lies in no share folder reached from the share's root (a state
// built outside Initiate) is not switched: its staging folder would be made by path.
TEST_F(ReceiverTest, EnableDirectPackNeedsTheShareFolder) {
  auto state = std::make_shared<ReceiveState>();
  state->transfer_id = "loose";
  state->initiator = peer_a_;
  state->final_path = dir_ / "elsewhere" / "F";
  state->file_size = 10;
  state->total_chunks = 1;
  state->reset_received(1);
  state->active_counter = receiver_->acquire_active_transfer_counter();
  ASSERT_EQ(receiver_->register_active_transfer(state), std::make_pair(false, 0u));
  EXPECT_EQ(error_of(send(protocols::TransferEnableDirectPack{"loose", 1})),
            "Direct-pack destination is not inside the transfer's share folder");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(receiver_->lookup_active_transfer("loose"), state);
  ASSERT_TRUE(send(protocols::TransferCancel{"loose", std::nullopt}).success);
}

// ------------------------------------------------------------------ tables and background work

TEST_F(ReceiverTest, RegisteringATakenIdKeepsTheFirstStateAndTheCount) {
  auto make = [&](std::string id) {
    auto s = std::make_shared<ReceiveState>();
    s->transfer_id = std::move(id);
    s->total_chunks = 2;
    s->reset_received(2);
    s->active_counter = receiver_->acquire_active_transfer_counter();
    return s;
  };
  auto first = make("t1");
  first->received[0].store(kChunkRecorded);
  EXPECT_EQ(receiver_->register_active_transfer(first), std::make_pair(false, 0u));
  EXPECT_EQ(receiver_->register_active_transfer(make("t1")), std::make_pair(true, 1u));
  EXPECT_EQ(receiver_->lookup_active_transfer("t1"), first);
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  release_receive_state(*first);
  release_receive_state(*first);
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
}

TEST_F(ReceiverTest, ReaperRemovesIdleTransfersAndExpiredReceipts) {
  ASSERT_TRUE(send(initiate("idle", kContent, kChunk, "a.bin")).success);
  ASSERT_TRUE(send(initiate("busy", kContent, kChunk, "b.bin")).success);
  const std::uint64_t now = monotonic_now_secs() + 10000;
  receiver_->lookup_active_transfer("idle")->last_activity_secs.store(now - 3601);
  receiver_->lookup_active_transfer("busy")->last_activity_secs.store(now - 3600);
  auto receipt = [](std::uint64_t expires) {
    CompletionReceipt r;
    r.expires_at_secs = expires;
    return r;
  };
  receiver_->insert_completion_receipt_for_testing("old", receipt(now));
  receiver_->insert_completion_receipt_for_testing("new", receipt(UINT64_MAX));

  receiver_->reap_idle_transfers_once(now);
  EXPECT_FALSE(receiver_->lookup_active_transfer("idle"));
  EXPECT_TRUE(receiver_->lookup_active_transfer("busy"));
  EXPECT_FALSE(fs::exists(temp_paths("idle", "a.bin").temp));
  EXPECT_FALSE(fs::exists(temp_paths("idle", "a.bin").sidecar));
  EXPECT_TRUE(fs::exists(temp_paths("busy", "b.bin").temp));
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  EXPECT_TRUE(receiver_->lookup_completion_receipt("new"));
  receiver_->insert_completion_receipt_for_testing("old", receipt(now));
  receiver_->reap_idle_transfers_once(now);
  EXPECT_FALSE(receiver_->lookup_completion_receipt("old"));
}

TEST_F(ReceiverTest, TheIdleReaperRemovesFilesOnThePoolNotOnTheLoop) {
  asio::io_context io;
  pool_ = std::make_shared<BlockingPool>(1, 64);
  receiver_ = make_receiver();
  ASSERT_TRUE(send(initiate("idle", kContent, kChunk, "a.bin")).success);
  receiver_->advance_reaper_clock_for_testing(kIdleLimitSecs + 1);
  // The pool's one thread is held: a pass queued behind it cannot run yet.
  std::promise<void> release;
  pool_->post_detached([held = release.get_future().share()] { held.wait(); });
  receiver_->start_receiver_tasks(io.get_executor());
  io.poll();
  EXPECT_TRUE(receiver_->lookup_active_transfer("idle"));
  EXPECT_TRUE(fs::exists(temp_paths("idle", "a.bin").temp));
  release.set_value();
  while (receiver_->lookup_active_transfer("idle")) io.run_one();
  // The pass takes the entry out of the table before it removes the files; a job queued behind
  // it on the pool's one thread runs once the whole pass is done.
  std::promise<void> drained;
  pool_->post_detached([&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(fs::exists(temp_paths("idle", "a.bin").temp));
  EXPECT_FALSE(fs::exists(temp_paths("idle", "a.bin").sidecar));
}

// An Initiate that finds a stale direct-pack entry removes its staging folder (a tree of any
// size) on the pool, and only then starts the transfer afresh.
TEST_F(ReceiverTest, AStaleDirectPackStagingIsRemovedOnThePoolNotOnTheLoop) {
  pool_ = std::make_shared<BlockingPool>(1, 64);
  receiver_ = make_receiver();
  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"t1", 2}).success);
  const fs::path staging = inbox() / ".tarnbeck-direct-pack-t1";
  write_text(staging / "F" / "a.txt", "staged");
  // The pool's one thread is held: the removal queued behind it cannot run yet.
  std::promise<void> release;
  pool_->post_detached([held = release.get_future().share()] { held.wait(); });
  asio::io_context io;
  std::optional<TransferResponse> answer;
  asio::co_spawn(io, receiver_->dispatch(peer_a_, initiate("t1", kContent, kChunk)),
                 [&](std::exception_ptr, TransferResponse r) { answer = std::move(r); });
  io.poll();
  EXPECT_FALSE(answer);
  EXPECT_TRUE(fs::exists(staging / "F" / "a.txt"));
  release.set_value();
  while (!answer) io.run_one();
  EXPECT_TRUE(answer->success) << error_of(*answer);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(temp_paths("t1").temp));
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);
  // What the Initiate left on the pool (its first progress save) ends into this context before
  // it goes.
  std::promise<void> drained;
  pool_->post_detached([&drained] { drained.set_value(); });
  drained.get_future().wait();
  io.run();
}

TEST_F(ReceiverTest, AnExpiredReceiptLeavesTheStoreToo) {
  const fs::path store = dir_ / "received-transfers";
  receiver_->set_receipt_store(store);
  auto request = initiate("t1", kContent, kChunk);
  request.supports_async_complete = true;
  ASSERT_NO_FATAL_FAILURE(deliver_whole(request, kContent));
  ASSERT_TRUE(fs::exists(receipt_path(store, "t1")));
  receiver_->reap_idle_transfers_once(monotonic_now_secs() + kReceiptLifetimeSecs + 1);
  EXPECT_FALSE(receiver_->lookup_completion_receipt("t1"));
  EXPECT_FALSE(fs::exists(receipt_path(store, "t1")));
}

class RecordingSink final : public ProgressSink {
 public:
  asio::awaitable<Result<void>> report(KvBody update) override {
    updates.push_back(std::move(update));
    co_return ok();
  }
  asio::awaitable<Result<void>> flush() override { co_return ok(); }
  std::vector<KvBody> updates;
};

class RecordingSyncSink final : public SyncActivitySink {
 public:
  void report(SyncFileStateChange event) override { events.push_back(std::move(event)); }
  std::vector<SyncFileStateChange> events;
};

TEST_F(ReceiverTest, ProgressGoesToTheSinkExceptForSyncTransfers) {
  auto sink = std::make_shared<RecordingSink>();
  receiver_->set_progress_sink(sink);
  auto sync_sink = std::make_shared<RecordingSyncSink>();
  receiver_->set_sync_activity_sink(sync_sink);

  ASSERT_TRUE(send(initiate("t1", kContent, kChunk)).success);
  auto sync_request = initiate("sync-1", kContent, kChunk, "s.bin");
  sync_request.sync_context = protocols::SyncTransferContext{"pair", "run", "dir/s.bin", {}};
  ASSERT_TRUE(send(sync_request).success);
  for (std::uint32_t i : {0u, 1u, 2u}) {
    ASSERT_TRUE(send(chunk("t1", kContent, kChunk, i)).success);
    ASSERT_TRUE(send(chunk("sync-1", kContent, kChunk, i)).success);
  }
  ASSERT_TRUE(send(complete("t1", b3(kContent))).success);
  ASSERT_TRUE(send(complete("sync-1", b3(kContent))).success);

  for (const auto& u : sink->updates) EXPECT_EQ(u.transfer_id, "t1");
  ASSERT_FALSE(sink->updates.empty());
  EXPECT_EQ(sink->updates.back().status, "completed");
  EXPECT_EQ(sink->updates.back().bytes_transferred, kContent.size());

  ASSERT_FALSE(sync_sink->events.empty());
  EXPECT_EQ(sync_sink->events.front().status, SyncLegStatus::kTransferring);
  EXPECT_EQ(sync_sink->events.back().status, SyncLegStatus::kCompleted);
  EXPECT_EQ(sync_sink->events.back().relative_path, "dir/s.bin");
  EXPECT_FALSE(receiver_->sync_leg_for("sync-1"));
}

TEST_F(ReceiverTest, CancelOfASyncLegReportsItFailedOnce) {
  auto sync_sink = std::make_shared<RecordingSyncSink>();
  receiver_->set_sync_activity_sink(sync_sink);
  auto request = initiate("sync-2", kContent, kChunk);
  request.sync_context = protocols::SyncTransferContext{"pair", "run", "x", {}};
  ASSERT_TRUE(send(request).success);
  send(protocols::TransferCancel{"sync-2", std::nullopt});
  send(protocols::TransferCancel{"sync-2", std::nullopt});
  ASSERT_EQ(sync_sink->events.size(), 2u);
  EXPECT_EQ(sync_sink->events[1].status, SyncLegStatus::kFailed);
  EXPECT_EQ(sync_sink->events[1].error, "transfer cancelled");
}

TEST_F(ReceiverTest, DataChannelOfferCarriesAFreshTokenPerAnswer) {
  receiver_->set_data_channel_offer(protocols::DataChannelOffer{{"127.0.0.1:4000"}, {}, 2, ""});
  auto request = initiate("t1", kContent, kChunk);
  request.data_channel_supported = true;
  auto first = send(request);
  auto second = send(request);
  ASSERT_TRUE(first.data_channel_offer && second.data_channel_offer);
  const std::string a = first.data_channel_offer->session_token;
  const std::string b = second.data_channel_offer->session_token;
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(receiver_->data_channel_token_valid("t1", a));
  EXPECT_TRUE(receiver_->data_channel_token_valid("t1", b));
  EXPECT_FALSE(receiver_->data_channel_token_valid("t1", "00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(receiver_->data_channel_token_valid("other", a));
}

// Records the punches a receiver asks for.
class RecordingHooks final : public DataChannelHooks {
 public:
  asio::awaitable<Result<void>> refresh_offer() override { co_return ok(); }
  asio::awaitable<void> punch_toward_sender(std::string address) override {
    punched.push_back(std::move(address));
    co_return;
  }
  std::vector<std::string> punched;
};

// An Initiate's sender addresses are the peer's word: no more are punched (or admitted for TCP
// streams) than connections are offered, and loopback ones not at all.
TEST_F(ReceiverTest, SenderAddressesArePunchedOnlyUpToTheOfferAndNeverLoopback) {
  const char* allowed = std::getenv("TARNBECK_ALLOW_LOOPBACK_PEERS");
  if (allowed && std::string_view(allowed) == "1") GTEST_SKIP() << "loopback peers allowed here";
  auto hooks = std::make_shared<RecordingHooks>();
  receiver_->set_data_channel_refresher(hooks);
  receiver_->set_data_channel_offer(protocols::DataChannelOffer{{"127.0.0.1:4000"}, {}, 2, ""});
  auto request = initiate("t1", kContent, kChunk);
  request.data_channel_supported = true;
  std::vector<std::string> addrs{"127.0.0.1:22", "[::1]:25"};
  for (int i = 0; i < 500; ++i) addrs.push_back("198.51.100.9:" + std::to_string(1000 + i));
  request.sender_dc_addrs = addrs;
  ASSERT_TRUE(send(request).success);
  EXPECT_EQ(hooks->punched, (std::vector<std::string>{"198.51.100.9:1000", "198.51.100.9:1001"}));
  auto binding = receiver_->data_channel_binding("t1");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->sender_addrs, hooks->punched);
}

}  // namespace
}  // namespace tarnbeck::transfer::testing
