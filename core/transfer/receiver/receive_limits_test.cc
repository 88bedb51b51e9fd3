// What live receives may hold: disk space reserved together per volume, a memory budget per
// peer, and a receive that found its volume full ending at once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/crypto/key_agreement.h"
#include "core/crypto/strict_base64.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receiver_test_content.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer::testing {
namespace {

// Holds a receiver thread inside a test hook until the test lets it go: the test waits until it
// is held, does what must be answered meanwhile, and lets it go.
class HeldHook {
 public:
  // Called by the hook: runs |note| (under the hook's lock, before the test learns it is held),
  // then waits until let go, bounded so that a receiver that runs the hook under its own lock
  // shows as a failure, not a hang.
  template <class Note>
  void hold(Note note) {
    std::unique_lock lock(mu_);
    held_ = true;
    note();
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return let_go_; });
    held_ = false;
  }
  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  // Lets the hook go; true when it was still held up to then.
  bool let_go() {
    bool was_held = false;
    {
      std::lock_guard lock(mu_);
      was_held = held_;
      let_go_ = true;
    }
    cv_.notify_all();
    return was_held;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool let_go_ = false;
};

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint32_t kFourMiB = 4 * 1024 * 1024;

class ReceiveLimitsTest : public ReceiverTest {
 protected:
  // Every destination lies on one volume with |available| bytes free.
  void volume_of(std::uint64_t available) {
    const fs::path mount = share_root_;
    receiver_->set_volume_space_for_testing(
        [mount, available](const fs::path&) -> std::optional<VolumeSpace> {
          return VolumeSpace{mount, available};
        });
  }

  // An Initiate of a file of |size| bytes in 4 MiB chunks (its content is never sent).
  static protocols::TransferInitiate initiate_of_size(const std::string& id, std::uint64_t size) {
    protocols::TransferInitiate r = initiate(id, "", kFourMiB, id + ".bin");
    r.file_size = size;
    r.total_chunks = chunk_count_for(size, 1, kFourMiB);
    return r;
  }

  // The most packs a transfer of |size| bytes of unknown files may announce.
  static std::uint32_t most_packs(std::uint64_t size) {
    return static_cast<std::uint32_t>(2 * ((size + 65535) / 65536) + 1);
  }

  // The disk space the sidecar of |r| is claimed with: its longest record, twice.
  static std::uint64_t sidecar_of(const protocols::TransferInitiate& r) {
    return 2 * progress_record_size(r.transfer_id, r.file_name, r.file_size, r.chunk_size,
                                    r.total_chunks, r.checksum)
                   .most_bytes;
  }

  std::string no_room(std::uint64_t need, std::uint64_t have) const {
    return fmt::format(
        "[disk_full] insufficient disk space for {}: need {} bytes free, have {} bytes free",
        inbox().string(), need, have);
  }
};

// One peer Initiates transfer after transfer, each as large as the free space allows alone, and
// switches each to DirectPack with the most packs allowed. The claims are reserved together, so
// only what the volume holds is admitted; where it holds them all, the pack tables cost nothing
// until packs arrive and the peer's charge stays small.
TEST_F(ReceiveLimitsTest, ManyLargeDirectPackTransfersFromOnePeer) {
  constexpr std::uint64_t kFree = 46 * kGiB;
  constexpr std::uint64_t kSize = 23 * kGiB;
  volume_of(kFree);
  std::size_t admitted = 0;
  std::vector<std::string> refusals;
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("big-{}", i);
    TransferResponse answer = send(initiate_of_size(id, kSize));
    if (!answer.success) {
      refusals.push_back(error_of(answer));
      continue;
    }
    ++admitted;
    ASSERT_TRUE(send(protocols::TransferEnableDirectPack{id, most_packs(kSize)}).success);
  }
  EXPECT_EQ(admitted, 1u);
  ASSERT_EQ(refusals.size(), 7u);
  EXPECT_EQ(refusals[0],
            no_room(2 * kSize + sidecar_of(initiate_of_size("big-0", kSize)) +
                        sidecar_of(initiate_of_size("big-1", kSize)) + kDiskSpaceReserve,
                    kFree));
  for (std::size_t i = 0; i < 8; ++i) {
    const std::string id = fmt::format("big-{}", i);
    (void)send(protocols::TransferCancel{id, std::nullopt});
  }
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_), 0u);

  // A volume that holds all eight: the eight are admitted, and their tables are made as packs
  // arrive, so the charge is what the counts could grow to, far below the budget.
  std::uint64_t all = kDiskSpaceReserve;
  for (int i = 0; i < 8; ++i) {
    all += kSize + sidecar_of(initiate_of_size(fmt::format("all-{}", i), kSize));
  }
  volume_of(all);
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("all-{}", i);
    ASSERT_TRUE(send(initiate_of_size(id, kSize)).success) << id;
    ASSERT_TRUE(send(protocols::TransferEnableDirectPack{id, most_packs(kSize)}).success) << id;
  }
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_), 8 * (kReceiveStateCharge + most_packs(kSize)));
  EXPECT_EQ(receiver_->memory_charged_for(peer_b_), 0u);
  auto state = receiver_->lookup_active_transfer("all-0");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->received.size(), most_packs(kSize));
  EXPECT_LT(state->received.allocated_bytes(), 4096u);
  // The next one finds no room beside what the eight may still write.
  EXPECT_EQ(error_of(send(initiate_of_size("ninth", 1))),
            no_room(all + 1 + sidecar_of(initiate_of_size("ninth", 1)), all));
}

// What a live receive has written is on the disk already: only what it may still write is held
// for it. A cancelled one holds nothing; a volume of unknown space admits nothing.
TEST_F(ReceiveLimitsTest, ClaimsShrinkAsChunksLandAndGoWithTheirReceive) {
  const std::string content = kContent;  // two whole chunks and 2 bytes
  const std::uint64_t size = content.size();
  // Each claim holds room for its sidecar as well.
  const std::uint64_t first_sidecar = sidecar_of(initiate("first", content, kChunk, "first.bin"));
  const std::uint64_t second_sidecar =
      sidecar_of(initiate("second", content, kChunk, "second.bin"));
  const std::uint64_t free = 2 * size + first_sidecar + second_sidecar + kDiskSpaceReserve - 1;
  volume_of(free);
  ASSERT_TRUE(send(initiate("first", content, kChunk, "first.bin")).success);
  EXPECT_EQ(error_of(send(initiate("second", content, kChunk, "second.bin"))),
            no_room(free + 1, free));
  // Two chunks of the first land: the volume has that much less free (as a real one would), and
  // the first may still write only its last 2 bytes.
  ASSERT_TRUE(send(chunk("first", content, kChunk, 0)).success);
  ASSERT_TRUE(send(chunk("first", content, kChunk, 1)).success);
  volume_of(free - 2 * kChunk);
  const std::string later = content.substr(0, size - 1);
  ASSERT_TRUE(send(initiate("later", later, kChunk, "later.bin")).success);
  EXPECT_FALSE(send(initiate("third", content.substr(0, 1), kChunk, "third.bin")).success);
  ASSERT_TRUE(send(protocols::TransferCancel{"first", std::nullopt}).success);
  ASSERT_TRUE(send(protocols::TransferCancel{"later", std::nullopt}).success);
  volume_of(free);
  EXPECT_TRUE(send(initiate("second", content, kChunk, "second.bin")).success);

  // A file sent whole with its Initiate is held to the same room.
  protocols::TransferInitiateWithData whole;
  whole.transfer_id = "whole";
  whole.dest_share_id = "s1";
  whole.dest_path = "inbox";
  whole.file_name = "whole.txt";
  whole.file_size = 2;
  whole.checksum = b3("ab");
  whole.data = Bytes{'a', 'b'};
  volume_of(size + second_sidecar + kDiskSpaceReserve + 1);
  EXPECT_EQ(error_of(send(whole)), no_room(size + second_sidecar + 2 + kDiskSpaceReserve,
                                           size + second_sidecar + kDiskSpaceReserve + 1));
  volume_of(size + second_sidecar + kDiskSpaceReserve + 2);
  EXPECT_TRUE(send(whole).success);
  EXPECT_EQ(read_text(inbox() / "whole.txt"), "ab");

  receiver_->set_volume_space_for_testing(
      [](const fs::path&) -> std::optional<VolumeSpace> { return std::nullopt; });
  EXPECT_EQ(error_of(send(initiate("unknown", content, kChunk, "unknown.bin"))),
            fmt::format("Cannot determine the free disk space for {}: refusing to receive {} bytes",
                        inbox().string(), content.size()));
  EXPECT_FALSE(fs::exists(temp_paths("unknown", "unknown.bin").temp));
}

// The folders a bundle's entries lie in are made on the disk too: an Initiate claims a block for
// each beside the bundle's bytes, so a manifest naming folders without end needs the room they
// take, and one that finds exactly that room is admitted. A bundle sent whole is held to the same.
TEST_F(ReceiveLimitsTest, ABundlesFoldersAreClaimedWithItsBytes) {
  // Four folders: F, F/a, F/a/b and F/a/b/c.
  const std::string manifest =
      R"([{"path":"F/a/b/c/x","size":5},{"path":"F/a/y","size":3},{"path":"F/z","size":2}])";
  const std::string content = "xxxxxyyyzz";
  auto bundle = initiate("bundle", content, kChunk, "F.bundle");
  bundle.bundle_manifest = manifest;
  const std::uint64_t need =
      2 * content.size() + sidecar_of(bundle) + 4 * kFolderClaimBytes + kDiskSpaceReserve;
  volume_of(need - 1);
  EXPECT_EQ(error_of(send(bundle)), no_room(need, need - 1));
  volume_of(need);
  ASSERT_TRUE(send(bundle).success);
  auto state = receiver_->lookup_active_transfer("bundle");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->space_claim.bytes, need - kDiskSpaceReserve);
  ASSERT_TRUE(send(protocols::TransferCancel{"bundle", std::nullopt}).success);

  protocols::TransferInitiateWithData whole;
  whole.transfer_id = "whole";
  whole.dest_share_id = "s1";
  whole.dest_path = "inbox";
  whole.file_name = "F.bundle";
  whole.file_size = content.size();
  whole.checksum = b3(content);
  whole.bundle_manifest = manifest;
  whole.data = Bytes(content.begin(), content.end());
  const std::uint64_t whole_need = 2 * content.size() + 4 * kFolderClaimBytes + kDiskSpaceReserve;
  volume_of(whole_need - 1);
  EXPECT_EQ(error_of(send(whole)), no_room(whole_need, whole_need - 1));
  EXPECT_FALSE(fs::exists(inbox() / "F"));
  volume_of(whole_need);
  ASSERT_TRUE(send(whole).success);
  EXPECT_EQ(read_text(inbox() / "F/a/b/c/x"), "xxxxx");
  EXPECT_EQ(read_text(inbox() / "F/z"), "zz");
}

// Bundle manifests (kept per transfer) and table sizes count against the peer's budget: past it
// a further transfer is refused with its reason, another peer is not held back, and a transfer
// that ends gives its share back.
TEST_F(ReceiveLimitsTest, KeptManifestsCountAgainstThePeersBudget) {
  constexpr std::uint64_t kBudget = 4 * 1024 * 1024;
  receiver_->set_memory_budget_for_testing(kBudget);
  volume_of(4096 * kGiB);
  const std::string manifest =
      R"([{"path":")" + std::string(1024 * 1024 - 26, 'm') + R"(","size":1}])";
  auto bundle = [&](const std::string& id) {
    protocols::TransferInitiate r = initiate(id, "x", kChunk, id + ".bundle");
    r.bundle_manifest = manifest;
    return r;
  };
  // The state, its table, its manifest and the text a save of its sidecar holds at once.
  const protocols::TransferInitiate first = bundle("b0");
  const std::uint64_t each =
      kReceiveStateCharge + 1 + manifest.size() +
      progress_record_size(first.transfer_id, first.file_name, first.file_size, first.chunk_size,
                           first.total_chunks, first.checksum)
          .encoding_bytes;
  std::uint64_t held = 0;
  int i = 0;
  while (held + each <= kBudget) {
    ASSERT_TRUE(send(bundle(fmt::format("b{}", i))).success) << i;
    held += each;
    ++i;
  }
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_), held);
  const std::string over = fmt::format("b{}", i);
  EXPECT_EQ(error_of(send(bundle(over))),
            fmt::format("Too much transfer state held for this peer (at most {} bytes): transfer "
                        "{} needs {} bytes more, {} in use",
                        kBudget, over, each, held));
  EXPECT_FALSE(fs::exists(temp_paths(over, over + ".bundle").temp));
  EXPECT_TRUE(send(peer_b_, bundle("from-b")).success);
  // A count whose table would pass the budget is refused before anything is sized by it.
  auto wide = initiate_of_size("wide", 1024 * kGiB);
  wide.chunk_size = 65536;
  wide.total_chunks = chunk_count_for(wide.file_size, 1, 65536);
  EXPECT_TRUE(error_of(send(peer_b_, wide)).starts_with("Too much transfer state held"));

  ASSERT_TRUE(send(protocols::TransferCancel{"b0", std::nullopt}).success);
  EXPECT_TRUE(send(bundle(over)).success);
}

// A chunk write that finds the volume full ends the receive at once: its file is closed, its
// partial file and sidecar go (no sender takes up a transfer after such a failure), and the
// space it held is free for the next transfer.
TEST_F(ReceiveLimitsTest, AChunkThatFindsTheVolumeFullEndsTheReceive) {
  const std::string content = kContent;
  const std::uint64_t free =
      content.size() + sidecar_of(initiate("full", content, kChunk)) + kDiskSpaceReserve;
  volume_of(free);
  ASSERT_TRUE(send(initiate("full", content, kChunk)).success);
  EXPECT_FALSE(send(initiate("next", content, kChunk, "next.bin")).success);
  auto state = receiver_->lookup_active_transfer("full");
  ASSERT_TRUE(state);
  // The temporary file's writes now fail as on a full volume.
  Result<platform::PositionedFile> full =
      platform::PositionedFile::open("/dev/full", platform::PositionedFile::Mode::kReadWrite);
  if (!full) GTEST_SKIP() << "no /dev/full here: " << full.error().message;
  state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*full)));
  std::weak_ptr<platform::PositionedFile> handle = state->temp_file.load();

  TransferResponse failed = send(chunk("full", content, kChunk, 1));
  ASSERT_FALSE(failed.success);
  EXPECT_TRUE(error_of(failed).starts_with("[disk_full] seek_write failed at offset "))
      << error_of(failed);
  EXPECT_FALSE(receiver_->lookup_active_transfer("full"));
  EXPECT_TRUE(handle.expired()) << "the temporary file is still open";
  EXPECT_FALSE(fs::exists(temp_paths("full").temp));
  EXPECT_FALSE(fs::exists(temp_paths("full").sidecar));
  EXPECT_EQ(receiver_->active_transfer_count(), 0u);
  state.reset();
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_), 0u);
  EXPECT_EQ(error_of(send(chunk("full", content, kChunk, 2))), "Transfer not found");
  // Its room is free: the next transfer is admitted and completes.
  deliver_whole(initiate("next", content, kChunk, "next.bin"), content);
  EXPECT_EQ(read_text(inbox() / "next.bin"), content);
}

// A receive whose sender went quiet (a network cut) lets its file close and stays for a resume:
// its partial file and sidecar stay on disk, and the next chunk opens the file again.
TEST_F(ReceiveLimitsTest, AQuietReceiveClosesItsFileUntilItsSenderComesBack) {
  const std::string content = kContent;
  auto request = initiate("quiet", content, kChunk);
  ASSERT_TRUE(send(request).success);
  ASSERT_TRUE(send(chunk("quiet", content, kChunk, 0)).success);
  auto state = receiver_->lookup_active_transfer("quiet");
  ASSERT_TRUE(state);
  std::weak_ptr<platform::PositionedFile> handle = state->temp_file.load();
  ASSERT_FALSE(handle.expired());

  const std::uint64_t now = monotonic_now_secs();
  receiver_->park_quiet_receives(now);
  EXPECT_FALSE(handle.expired()) << "a receive at work keeps its file";
  receiver_->park_quiet_receives(now + kParkIdleSecs + 1);
  EXPECT_TRUE(handle.expired()) << "the quiet receive still holds its file open";
  EXPECT_TRUE(fs::exists(temp_paths("quiet").temp));
  EXPECT_TRUE(fs::exists(temp_paths("quiet").sidecar));
  EXPECT_EQ(receiver_->active_transfer_count(), 1u);

  // The sender comes back: its Initiate resumes, its chunks land in the same file.
  TransferResponse resumed = send(request);
  ASSERT_TRUE(resumed.success);
  EXPECT_EQ(resumed.resume_from_chunk, std::optional<std::uint32_t>(1));
  ASSERT_TRUE(send(chunk("quiet", content, kChunk, 2)).success);
  receiver_->park_quiet_receives(monotonic_now_secs() + kParkIdleSecs + 1);
  ASSERT_TRUE(send(chunk("quiet", content, kChunk, 1)).success);
  ASSERT_TRUE(send(complete("quiet", b3(content))).success);
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
}

// One peer claims nearly the whole volume and writes nothing: its claim counts against another
// peer's receive only up to a fair share of the free space (the space over the peers holding
// claims there), so the other peer is still admitted, while the claiming peer's own next receive
// still meets its whole claim. A volume that really fills ends the receive that meets it.
TEST_F(ReceiveLimitsTest, OnePeersUnwrittenClaimKeepsNoOtherPeerOffTheVolume) {
  constexpr std::uint64_t kFree = 64 * kGiB;
  constexpr std::uint64_t kSmall = 16 * 1024 * 1024;
  const p2p::PeerId peer_c = new_peer();
  gate_->replace_paired_peers(std::unordered_set<p2p::PeerId>{peer_a_, peer_b_, peer_c});
  volume_of(kFree);

  // As much as the volume holds beside the headroom, less 8 MiB.
  constexpr std::uint64_t kHog = kFree - kDiskSpaceReserve - 8 * 1024 * 1024;
  const auto hog = initiate_of_size("hog", kHog);
  ASSERT_TRUE(send(peer_a_, hog).success);
  const auto more = initiate_of_size("hog-more", kSmall);
  EXPECT_EQ(error_of(send(peer_a_, more)),
            no_room(kSmall + sidecar_of(more) + kHog + sidecar_of(hog) + kDiskSpaceReserve, kFree));

  const auto small = initiate_of_size("small", kSmall);
  TransferResponse admitted = send(peer_b_, small);
  ASSERT_TRUE(admitted.success) << error_of(admitted);
  // Past its own share the other peer is refused, the first counted at half the space.
  const auto large = initiate_of_size("large", 40 * kGiB);
  EXPECT_EQ(error_of(send(peer_b_, large)),
            no_room(40 * kGiB + sidecar_of(large) + kSmall + sidecar_of(small) + kFree / 2 +
                        kDiskSpaceReserve,
                    kFree));
  // A third peer meets each of the others at most at a third of the space.
  const auto third = initiate_of_size("third", 20 * kGiB);
  admitted = send(peer_c, third);
  ASSERT_TRUE(admitted.success) << error_of(admitted);

  // The volume really fills under the small receive: it ends with the full disk's reason.
  auto state = receiver_->lookup_active_transfer("small");
  ASSERT_TRUE(state);
  Result<platform::PositionedFile> full =
      platform::PositionedFile::open("/dev/full", platform::PositionedFile::Mode::kReadWrite);
  const bool fills = full.has_value();
  if (fills) {
    state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*full)));
    protocols::TransferChunk piece;
    piece.transfer_id = "small";
    piece.chunk_index = 0;
    piece.data = Bytes(kFourMiB, 'x');
    TransferResponse failed = send(peer_b_, piece);
    EXPECT_TRUE(error_of(failed).starts_with("[disk_full] seek_write failed at offset "))
        << error_of(failed);
    EXPECT_FALSE(receiver_->lookup_active_transfer("small"));
  }
  state.reset();

  // Once the first peer's claim goes, a claim below the share counts whole.
  ASSERT_TRUE(send(peer_a_, protocols::TransferCancel{"hog", std::nullopt}).success);
  admitted = send(peer_b_, large);
  EXPECT_TRUE(admitted.success) << error_of(admitted);
  EXPECT_EQ(error_of(send(peer_b_, initiate_of_size("past", 4 * kGiB))),
            no_room(4 * kGiB + sidecar_of(initiate_of_size("past", 4 * kGiB)) + 40 * kGiB +
                        sidecar_of(large) + 20 * kGiB + sidecar_of(third) + kDiskSpaceReserve +
                        (fills ? 0 : kSmall + sidecar_of(small)),
                    kFree));
}

// The sidecar of a huge receive is written on the blocking pool once the Initiate lock is let
// go: while that write is held, another peer's small Initiate is answered. Its claim holds room
// for the sidecar, and its charge covers the text a save holds at once, a small part of the
// sidecar, which is written in the form it always had.
TEST_F(ReceiveLimitsTest, AHugeSidecarBeingWrittenHoldsNoOtherPeersInitiate) {
  volume_of(4096 * kGiB);
  auto huge = initiate_of_size("huge", 16 * kGiB);
  huge.chunk_size = 65536;
  huge.total_chunks = chunk_count_for(huge.file_size, 1, 65536);

  auto hold = std::make_shared<HeldHook>();
  auto on = std::make_shared<std::thread::id>();
  set_progress_save_hook_for_testing([hold, on](const ReceiveFile& saving) {
    if (saving.transfer_id != "huge") return;
    hold->hold([&] { *on = std::this_thread::get_id(); });
  });
  TransferResponse huge_answer;
  std::thread::id initiating;
  std::thread first([&] {
    initiating = std::this_thread::get_id();
    huge_answer = send(peer_a_, huge);
  });
  hold->wait_until_held();
  const auto small = initiate("small", "ab", kChunk, "small.bin");
  TransferResponse small_answer = send(peer_b_, small);
  const bool held_meanwhile = hold->let_go();
  first.join();
  set_progress_save_hook_for_testing(nullptr);

  EXPECT_TRUE(small_answer.success) << error_of(small_answer);
  EXPECT_TRUE(held_meanwhile) << "the small Initiate waited for the huge one's sidecar";
  EXPECT_NE(*on, initiating) << "the sidecar was written on the Initiate's own thread";
  ASSERT_TRUE(huge_answer.success) << error_of(huge_answer);

  auto state = receiver_->lookup_active_transfer("huge");
  ASSERT_TRUE(state);
  const ProgressRecordSize size =
      progress_record_size(huge.transfer_id, huge.file_name, huge.file_size, huge.chunk_size,
                           huge.total_chunks, huge.checksum);
  EXPECT_EQ(read_text(temp_paths("huge", huge.file_name).sidecar),
            write_transfer_progress(snapshot_transfer_progress(*state)));
  EXPECT_EQ(fs::file_size(temp_paths("huge", huge.file_name).sidecar), size.most_bytes);
  EXPECT_EQ(state->space_claim.bytes, huge.file_size + 2 * size.most_bytes);
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_),
            kReceiveStateCharge + huge.total_chunks + size.encoding_bytes);
  EXPECT_LT(size.encoding_bytes, size.most_bytes / 16);
}

// A resumed receive's sidecar is read on the blocking pool with the Initiate lock let go, and
// charged to its peer at what the read holds: while the read of a large record is held, another
// peer's Initiate is answered, and the asking peer's charge is the record's text and the read's
// buffer and flags. A budget one byte short of that refuses the resume, and the partial file
// stays for a later try; a budget that holds the read resumes.
TEST_F(ReceiveLimitsTest, AHugeResumeBeingReadHoldsNoOtherPeersInitiate) {
  volume_of(4096 * kGiB);
  auto huge = initiate_of_size("huge", 4 * kGiB);
  huge.chunk_size = 65536;
  huge.total_chunks = chunk_count_for(huge.file_size, 1, 65536);
  const TempPaths paths = temp_paths("huge", huge.file_name);
  // What an earlier run left: the partial file and a record of its first chunk.
  TransferProgressData left{huge.transfer_id,
                            huge.file_name,
                            huge.file_size,
                            huge.chunk_size,
                            huge.total_chunks,
                            huge.checksum,
                            std::vector<bool>(huge.total_chunks, false)};
  left.received_chunks[0] = true;
  const std::string text = write_transfer_progress(left);
  write_text(paths.sidecar, text);
  write_text(paths.temp, "");
  const std::uint64_t reading = text.size() + kProgressPieceBytes + text.size() / 40 + 8;

  auto hold = std::make_shared<HeldHook>();
  auto charged = std::make_shared<std::uint64_t>(0);
  auto receiver = receiver_;
  const p2p::PeerId asker = peer_a_;
  set_progress_load_hook_for_testing(
      [hold, charged, receiver, asker, paths](std::string_view name) {
        if (name != paths.sidecar.filename().string()) return;
        hold->hold([&] { *charged = receiver->memory_charged_for(asker); });
      });
  TransferResponse huge_answer;
  std::thread first([&] { huge_answer = send(peer_a_, huge); });
  hold->wait_until_held();
  TransferResponse small_answer = send(peer_b_, initiate("small", "ab", kChunk, "small.bin"));
  const bool held_meanwhile = hold->let_go();
  first.join();
  set_progress_load_hook_for_testing(nullptr);

  EXPECT_TRUE(small_answer.success) << error_of(small_answer);
  EXPECT_TRUE(held_meanwhile) << "the small Initiate waited for the huge one's sidecar read";
  EXPECT_EQ(*charged, reading);
  ASSERT_TRUE(huge_answer.success) << error_of(huge_answer);
  EXPECT_EQ(huge_answer.resume_from_chunk, 1u);
  const ProgressRecordSize size =
      progress_record_size(huge.transfer_id, huge.file_name, huge.file_size, huge.chunk_size,
                           huge.total_chunks, huge.checksum);
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_),
            kReceiveStateCharge + huge.total_chunks + size.encoding_bytes);
  (void)send(peer_b_, protocols::TransferCancel{"small", std::nullopt});

  // The budget's edge: the read and the parse of the record's head must fit, one byte less is
  // refused with the budget's text and leaves the files in place.
  const std::string head = text.substr(0, text.find("\"received_chunks\":[") + 19);
  const std::uint64_t whole = reading + head.size() * kProgressValueCost;
  for (const std::uint64_t budget : {whole - 1, whole}) {
    receiver_ = make_receiver();
    volume_of(4096 * kGiB);
    receiver_->set_memory_budget_for_testing(budget);
    TransferResponse answer = send(peer_a_, huge);
    if (budget < whole) {
      EXPECT_NE(error_of(answer).find("Too much transfer state held for this peer"),
                std::string::npos)
          << error_of(answer);
      EXPECT_EQ(receiver_->memory_charged_for(peer_a_), 0u);
      EXPECT_EQ(read_text(paths.sidecar), text);
      EXPECT_TRUE(fs::exists(paths.temp));
    } else {
      ASSERT_TRUE(answer.success) << error_of(answer);
      EXPECT_EQ(answer.resume_from_chunk, 1u);
    }
  }
}

// A resumed receive's chunk table is built from its record on the blocking pool too, with the
// Initiate lock let go and covered by what the read was charged (its text takes more than the
// table's byte a chunk): while the table of a huge record is being built, another peer's Initiate
// is answered. The resume then goes on from the chunks on record, charged as a receive of its
// size.
TEST_F(ReceiveLimitsTest, AHugeResumesChunkTableIsBuiltOffTheInitiateLock) {
  volume_of(4096 * kGiB);
  auto huge = initiate_of_size("huge", 4 * kGiB);
  huge.chunk_size = 65536;
  huge.total_chunks = chunk_count_for(huge.file_size, 1, 65536);
  const TempPaths paths = temp_paths("huge", huge.file_name);
  TransferProgressData left{huge.transfer_id,
                            huge.file_name,
                            huge.file_size,
                            huge.chunk_size,
                            huge.total_chunks,
                            huge.checksum,
                            std::vector<bool>(huge.total_chunks, false)};
  std::uint32_t recorded = 0;
  for (std::uint32_t i = 0; i < huge.total_chunks; ++i) {
    if (i < 3 || i % 7 == 0) {
      left.received_chunks[i] = true;
      ++recorded;
    }
  }
  const std::string text = write_transfer_progress(left);
  write_text(paths.sidecar, text);
  write_text(paths.temp, "");

  auto hold = std::make_shared<HeldHook>();
  auto charged = std::make_shared<std::uint64_t>(0);
  auto receiver = receiver_;
  const p2p::PeerId asker = peer_a_;
  set_resumed_chunks_hook_for_testing([hold, charged, receiver, asker](std::string_view id) {
    if (id != "huge") return;
    hold->hold([&] { *charged = receiver->memory_charged_for(asker); });
  });
  TransferResponse huge_answer;
  std::thread first([&] { huge_answer = send(peer_a_, huge); });
  hold->wait_until_held();
  TransferResponse small_answer = send(peer_b_, initiate("small", "ab", kChunk, "small.bin"));
  const bool held_meanwhile = hold->let_go();
  first.join();
  set_resumed_chunks_hook_for_testing(nullptr);

  EXPECT_TRUE(small_answer.success) << error_of(small_answer);
  EXPECT_TRUE(held_meanwhile) << "the small Initiate waited for the huge one's chunk table";
  EXPECT_GE(*charged, text.size()) << "the table was built beside less than the read's charge";
  ASSERT_TRUE(huge_answer.success) << error_of(huge_answer);
  EXPECT_EQ(huge_answer.resume_from_chunk, 3u);
  auto state = receiver_->lookup_active_transfer("huge");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->received_count.load(), recorded);
  for (const std::uint32_t i : {0u, 1u, 2u, 3u, 7u, 8u, huge.total_chunks - 1}) {
    EXPECT_EQ(state->received[i].load() == kChunkRecorded, i < 3 || i % 7 == 0) << i;
  }
  EXPECT_EQ(state->bytes_done.load(), std::uint64_t{recorded} * huge.chunk_size);
  const ProgressRecordSize size =
      progress_record_size(huge.transfer_id, huge.file_name, huge.file_size, huge.chunk_size,
                           huge.total_chunks, huge.checksum);
  EXPECT_EQ(receiver_->memory_charged_for(peer_a_),
            kReceiveStateCharge + huge.total_chunks + size.encoding_bytes);
}

// A sender may come back under its transfer id with a new key and a new file name: the earlier
// name's partial file and sidecar stay on the disk, charged to the peer that left them, and once
// what it left passes its share of the volume the oldest go. Ten such Initiates are each
// admitted, and no more files stay than the volume's room beside the live receive allows; a
// left receive that still fits is taken up again by an Initiate of its name, which resumes from
// its sidecar.
TEST_F(ReceiveLimitsTest, FilesLeftUnderEarlierNamesAreChargedAndGoPastTheShare) {
  crypto::Key32 secret{};
  crypto::fill_random(secret);
  const std::string public_key = crypto::encode_base64(crypto::x25519_public_key(secret));
  receiver_ = std::make_shared<TransferReceiver>(shares_, secret, pool_);
  receiver_->set_peer_gate(gate_);
  auto named = [&](int i) {
    protocols::TransferInitiate r = initiate_of_size("t1", 16 * kGiB);
    r.file_name = fmt::format("name-{}.bin", i);
    auto sender = crypto::derive_transfer_key(public_key, as_bytes(std::string_view("t1")));
    EXPECT_TRUE(sender.has_value());
    r.sender_public_key = sender->ephemeral_public;
    return r;
  };
  const std::uint64_t record = progress_record_size("t1", named(0).file_name, 16 * kGiB, kFourMiB,
                                                    named(0).total_chunks, named(0).checksum)
                                   .most_bytes;
  const std::uint64_t need = 16 * kGiB + 2 * record + kDiskSpaceReserve;
  // The volume holds one receive beside three and a half records left, less what the files
  // in the share take, as a real one would.
  const std::uint64_t room = need + 3 * record + record / 2;
  const fs::path mount = share_root_;
  receiver_->set_volume_space_for_testing([mount, room](const fs::path&) {
    std::uint64_t used = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(mount, ec)) {
      if (entry.is_regular_file()) used += entry.file_size();
    }
    return std::optional<VolumeSpace>(VolumeSpace{mount, room - std::min(room, used)});
  });
  auto sidecars = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox())) {
      if (entry.path().extension() == ".progress") names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  for (int i = 0; i < 10; ++i) {
    TransferResponse answer = send(peer_a_, named(i));
    ASSERT_TRUE(answer.success) << i << ": " << error_of(answer);
    ASSERT_FALSE(answer.resume_from_chunk) << i;
    ASSERT_LE(sidecars().size(), 4u) << i;
  }
  // The live receive and the three newest it left.
  std::vector<std::string> kept;
  for (int i = 6; i < 10; ++i) {
    kept.push_back(fs::path(temp_paths("t1", named(i).file_name).sidecar).filename());
  }
  EXPECT_EQ(sidecars(), kept);
  EXPECT_EQ(receiver_->left_bytes_for(peer_a_), 3 * record);
  EXPECT_EQ(receiver_->left_bytes_for(peer_b_), 0u);
  EXPECT_FALSE(fs::exists(temp_paths("t1", named(5).file_name).temp));

  // Back to a name it left: the receive goes on from that sidecar, which is no longer left,
  // while the one it leaves now is; its whole file is claimed again, so the oldest left goes.
  TransferResponse back = send(peer_a_, named(8));
  ASSERT_TRUE(back.success) << error_of(back);
  EXPECT_EQ(back.resume_from_chunk, 0u);
  EXPECT_EQ(receiver_->left_bytes_for(peer_a_), 2 * record);
  kept.erase(kept.begin());
  EXPECT_EQ(sidecars(), kept);
  auto state = receiver_->lookup_active_transfer("t1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->file_name, named(8).file_name);
}

// A sender that comes back under its transfer id and file name with a new key has its receive's
// files taken up by that Initiate; when the Initiate is then refused (a size the volume cannot
// hold, a table past the peer's memory budget), the files stay charged to that peer as left,
// never to no one. An honest Initiate of those names afterwards still takes them up and resumes.
TEST_F(ReceiveLimitsTest, FilesARefusedInitiateTookUpStayChargedToTheirPeer) {
  crypto::Key32 secret{};
  crypto::fill_random(secret);
  const std::string public_key = crypto::encode_base64(crypto::x25519_public_key(secret));
  auto keyed = [&](std::uint64_t size) {
    protocols::TransferInitiate r = initiate_of_size("t1", size);
    auto sender = crypto::derive_transfer_key(public_key, as_bytes(std::string_view("t1")));
    EXPECT_TRUE(sender.has_value());
    r.sender_public_key = sender->ephemeral_public;
    return r;
  };
  const protocols::TransferInitiate honest = keyed(16 * kGiB);
  const std::uint64_t record =
      progress_record_size("t1", honest.file_name, honest.file_size, honest.chunk_size,
                           honest.total_chunks, honest.checksum)
          .most_bytes;
  const TempPaths paths = temp_paths("t1", honest.file_name);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t budget;  // 0: the default
    const char* refusal;
  };
  const Case cases[] = {
      {"a size the volume cannot hold", 64 * 1024 * kGiB, 0, "[disk_full] "},
      {"past the peer's memory budget", 16 * kGiB, 1, "Too much transfer state held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = std::make_shared<TransferReceiver>(shares_, secret, pool_);
    receiver_->set_peer_gate(gate_);
    volume_of(64 * kGiB);
    ASSERT_TRUE(send(peer_a_, keyed(16 * kGiB)).success);
    ASSERT_TRUE(fs::exists(paths.sidecar));
    if (c.budget > 0) receiver_->set_memory_budget_for_testing(c.budget);
    TransferResponse refused = send(peer_a_, keyed(c.size));
    ASSERT_FALSE(refused.success);
    EXPECT_TRUE(error_of(refused).starts_with(c.refusal)) << error_of(refused);
    EXPECT_FALSE(receiver_->lookup_active_transfer("t1"));
    EXPECT_TRUE(fs::exists(paths.temp));
    EXPECT_TRUE(fs::exists(paths.sidecar));
    EXPECT_EQ(receiver_->left_bytes_for(peer_a_), record);

    receiver_->set_memory_budget_for_testing(kPeerReceiveMemoryBudget);
    TransferResponse resumed = send(peer_a_, keyed(16 * kGiB));
    ASSERT_TRUE(resumed.success) << error_of(resumed);
    EXPECT_EQ(resumed.resume_from_chunk, 0u);
    EXPECT_EQ(receiver_->left_bytes_for(peer_a_), 0u);
    auto state = receiver_->lookup_active_transfer("t1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->progress_path, paths.sidecar);
    ASSERT_TRUE(send(peer_a_, protocols::TransferCancel{"t1", std::nullopt}).success);
    EXPECT_FALSE(fs::exists(paths.sidecar));
  }
}

// A bundle whose unpack fails keeps its received file and its sidecar, as a failed completion
// keeps what a resume needs: they stay charged to the peer that sent them, and an Initiate of
// the same transfer takes them up and finds every chunk there.
TEST_F(ReceiveLimitsTest, WhatAFailedCompletionKeepsStaysChargedToItsPeer) {
  const std::string packed = "alphabravo!";
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {"a climbing path", R"([{"path":"d/../../a","size":5},{"path":"b","size":6}])",
       "Bundle unpack failed: Illegal component in bundle entry path: d/../../a"},
      {"a bundle shorter than its manifest", R"([{"path":"a","size":5},{"path":"b","size":9}])",
       "Bundle unpack failed: Bundle truncated: expected 3 more bytes for b"},
      {"a manifest that is not JSON", "{not json",
       "Bundle unpack failed: Invalid bundle manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = make_receiver();
    auto bundle = initiate("packed", packed, kChunk, "bundle");
    bundle.bundle_manifest = c.manifest;
    const TempPaths paths = temp_paths("packed", "bundle");
    ASSERT_TRUE(send(bundle).success);
    ASSERT_TRUE(send(chunk("packed", packed, kChunk, 0)).success);
    auto failed = send(complete("packed", b3(packed)));
    ASSERT_FALSE(failed.success);
    EXPECT_TRUE(error_of(failed).starts_with(c.error)) << error_of(failed);
    EXPECT_EQ(read_text(paths.temp), packed);
    EXPECT_TRUE(fs::exists(paths.sidecar));
    EXPECT_FALSE(fs::exists(inbox() / "a"));
    const std::uint64_t record =
        progress_record_size("packed", "bundle", packed.size(), kChunk, 1, b3(packed)).most_bytes;
    EXPECT_EQ(receiver_->left_bytes_for(peer_a_), packed.size() + record);

    auto again = send(bundle);
    ASSERT_TRUE(again.success) << error_of(again);
    EXPECT_EQ(again.resume_from_chunk, 1u);
    EXPECT_EQ(receiver_->left_bytes_for(peer_a_), 0u);
    ASSERT_TRUE(send(protocols::TransferCancel{"packed", std::nullopt}).success);
    EXPECT_FALSE(fs::exists(paths.temp));
    EXPECT_FALSE(fs::exists(paths.sidecar));
  }
}

// Once a peer delivered a file, its other receive of that file, quiet since its sender went,
// goes with its partial file; one still receiving goes on until it is quiet too. Another
// peer's receive of that file and the peer's receive of another file stay.
TEST_F(ReceiveLimitsTest, AReceiveOfAFileItsPeerDeliveredGoesOnceQuiet) {
  const std::string content = kContent;
  ASSERT_TRUE(send(peer_a_, initiate("cut-off", content, kChunk)).success);
  ASSERT_TRUE(send(peer_a_, chunk("cut-off", content, kChunk, 0)).success);
  ASSERT_TRUE(send(peer_b_, initiate("of-b", content, kChunk)).success);
  ASSERT_TRUE(send(peer_b_, chunk("of-b", content, kChunk, 0)).success);
  ASSERT_TRUE(send(peer_a_, initiate("elsewhere", content, kChunk, "other.bin")).success);
  ASSERT_TRUE(send(peer_a_, chunk("elsewhere", content, kChunk, 0)).success);

  deliver_whole(initiate("again", content, kChunk), content);
  EXPECT_EQ(read_text(inbox() / "file.bin"), content);
  // Chunks came a moment ago: it is not given up yet.
  ASSERT_TRUE(receiver_->lookup_active_transfer("cut-off"));
  EXPECT_TRUE(fs::exists(temp_paths("cut-off").temp));

  receiver_->park_quiet_receives(monotonic_now_secs() + kParkIdleSecs + 1);
  EXPECT_FALSE(receiver_->lookup_active_transfer("cut-off"));
  EXPECT_FALSE(fs::exists(temp_paths("cut-off").temp));
  EXPECT_FALSE(fs::exists(temp_paths("cut-off").sidecar));
  for (const auto& [id, name] : {std::pair{"of-b", "file.bin"}, {"elsewhere", "other.bin"}}) {
    EXPECT_TRUE(receiver_->lookup_active_transfer(id)) << id;
    EXPECT_TRUE(fs::exists(temp_paths(id, name).temp)) << id;
    EXPECT_TRUE(fs::exists(temp_paths(id, name).sidecar)) << id;
  }
  // What stays goes on where it was.
  for (std::uint32_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(send(peer_a_, chunk("elsewhere", content, kChunk, i)).success);
  }
  ASSERT_TRUE(send(peer_a_, complete("elsewhere", b3(content))).success);
  EXPECT_EQ(read_text(inbox() / "other.bin"), content);
}

}  // namespace
}  // namespace tarnbeck::transfer::testing
