/*
 * Checks the conversion in three ways: how role and chunk size are chosen when the record leaves
 * them out, that set fields arrive unchanged, and that the resulting task can be written to the
 * journal and read back equal. The tests share no fixture, and the conversion takes its record by
 * value, so a record passed in stays usable for later comparisons.
 */
#include "core/tasks/pending_transfer_task.h"

#include <gtest/gtest.h>

#include "core/codec/codec.h"

namespace tarnbeck::tasks {
namespace {

TEST(PendingTransferToTask, RoleFromTheSourceWhenAbsentAndTheDefaultChunkSize) {
  // The source "m" is a prefix of "me" and must still give "receiver", so ids are compared whole.
  // "Sender" with a source other than this endpoint shows that a given role wins and keeps its
  // case.
  const struct {
    std::optional<std::string> role;
    std::string source;
    std::string expected;
  } cases[] = {
      {std::nullopt, "me", "sender"},  {std::nullopt, "other", "receiver"},
      {std::nullopt, "m", "receiver"}, {"receiver", "me", "receiver"},
      {"Sender", "other", "Sender"},
  };
  for (const auto& c : cases) {
    cloud::PendingTransfer p;
    p.id = "t";
    p.role = c.role;
    p.source_endpoint_id = c.source;
    const cloud::TransferTask task = pending_transfer_to_task(p, "me");
    EXPECT_EQ(task.role, c.expected) << c.source;
    // The default, 32 * 1024 * 1024 = 33554432, since no case sets chunk_size.
    EXPECT_EQ(task.chunk_size, 33554432u);
    EXPECT_EQ(task.source_paths, std::vector<std::string>{});
  }
}

TEST(PendingTransferToTask, EverySharedFieldIsKept) {
  cloud::PendingTransfer p;
  p.id = "t-7";
  p.file_name = "a.bin";
  p.file_size = 5;
  p.total_chunks = 1;
  p.chunk_size = 1024;
  p.checksum = "abc";
  p.source_endpoint_id = "ep-a";
  p.target_endpoint_id = "ep-b";
  p.source_share_id = "s1";
  p.source_path = "/a.bin";
  p.source_paths = std::vector<std::string>{"x", "y"};
  p.dest_share_id = "s2";
  p.dest_path = "in";
  p.transfer_method = "r2";
  p.requested_via = "auto";
  p.receive_claim_required = true;
  p.max_bytes_per_sec = 100;
  p.is_folder = true;
  p.delete_source_after_transfer = true;
  p.role = "sender";
  p.target_peer_id = "12D3";
  p.target_multiaddrs = std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"};
  p.target_x25519_public_key = "key";
  p.epk_task_auth = crypto::EpkTaskAuthV1{
      1, "o", "transfer", "t-7", 2, nlohmann::json{{"a", 1}}, "sig", std::nullopt};
  // The task is expected without a status: nothing in |want| mirrors this value.
  p.status = "queued";
  const cloud::TransferTask t = pending_transfer_to_task(p, "ep-a");
  cloud::TransferTask want;
  want.transfer_id = "t-7";
  want.role = "sender";
  want.file_name = "a.bin";
  want.file_size = 5;
  want.total_chunks = 1;
  want.chunk_size = 1024;
  want.checksum = "abc";
  want.source_share_id = "s1";
  want.source_path = "/a.bin";
  want.source_paths = std::vector<std::string>{"x", "y"};
  want.dest_share_id = "s2";
  want.dest_path = "in";
  want.transfer_method = "r2";
  want.requested_via = "auto";
  want.receive_claim_required = true;
  want.max_bytes_per_sec = 100;
  want.is_folder = true;
  want.delete_source_after_transfer = true;
  // The endpoint id doubles as the name. The source has no peer id, addresses or key, because the
  // conversion fills those for the target alone.
  want.source_peer = cloud::PeerInfo{"ep-a", "ep-a", std::nullopt, {}, std::nullopt};
  want.target_peer =
      cloud::PeerInfo{"ep-b", "ep-b", "12D3", {"/ip4/1.2.3.4/tcp/1"}, std::string("key")};
  want.epk_task_auth = p.epk_task_auth;
  // Comparing whole tasks also catches a field filled by mistake, since |want| keeps its defaults
  // wherever nothing is assigned.
  EXPECT_EQ(t, want);
  EXPECT_FALSE(t.sync_context || t.bundle_manifest || t.is_resume);
  EXPECT_EQ(t.resume_from_chunk, 0u);
}

// What the conversion gives survives the journal of pending transfers unchanged, with defaults
// filled in as well as with every field set.
TEST(PendingTransferToTask, RoundTripsThroughTheJournal) {
  cloud::PendingTransfer bare;
  bare.id = "t-1";
  bare.file_name = "f";
  bare.source_endpoint_id = "ep-b";
  bare.target_endpoint_id = "ep-a";
  bare.transfer_method = "p2p";
  cloud::PendingTransfer full = bare;
  full.chunk_size = 7;
  full.checksum = "c";
  full.source_paths = std::vector<std::string>{"a", "b"};
  full.receive_claim_required = false;
  full.max_bytes_per_sec = 0;
  full.target_peer_id = "12D3";
  full.target_multiaddrs = std::vector<std::string>{"/ip4/1.2.3.4/udp/1/quic-v1"};
  full.epk_task_auth = crypto::EpkTaskAuthV1{1, "o", "transfer", "t-1", 3, nullptr, "s", {}};
  for (const cloud::PendingTransfer& p : {bare, full}) {
    const cloud::TransferTask task = pending_transfer_to_task(p, "ep-a");
    // Neither record has a role, and the source "ep-b" is not "ep-a", so the role is derived as
    // "receiver".
    EXPECT_EQ(task.role, "receiver");
    const std::string journal = cloud::write_transfer_task_journal(task);
    auto back = codec::read<cloud::TransferTask>(journal);
    ASSERT_TRUE(back) << back.error().message << "\n" << journal;
    EXPECT_EQ(*back, task) << journal;
    // A converted task has no sync_context, and the journal leaves the member out instead of
    // writing null.
    EXPECT_EQ(journal.find("\"syncContext\""), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
