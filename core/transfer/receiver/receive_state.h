// OVERVIEW: ReceiveState, the receive state of one chunked transfer, the verification slot that
// completion moves through, and the CompletionReceipt that a delivered transfer leaves behind.
//
// A ReceiveState is created only by Initiate (or replaced whole by the direct-pack switch) and is
// shared by std::shared_ptr between the active-transfer table, the chunk jobs, the data channel
// and the verifier; it is never copied. The file-side fields (paths, geometry, chunk flags,
// counters, frontier hash) are those of ReceiveFile; this adds who started the transfer, how it
// completes, and its place in the active-transfer count.
//
// Thread-safety: the plain fields are set before the state is shared and only read afterwards;
// |verify_state| sits behind its own short, non-waiting mutex; |released| is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/peer/peer_id.h"
#include "core/transfer/receiver/io/receive_file.h"
#include "core/transfer/receiver/receive_budget.h"

namespace tarnbeck::transfer {

// The count of live receive states that the agent reads; shared between the receiver and the
// states counted in it.
using ActiveTransferCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct VerifyNotStarted {
  bool operator==(const VerifyNotStarted&) const = default;
};
struct VerifyRunning {
  bool operator==(const VerifyRunning&) const = default;
};
struct VerifyVerified {
  std::string final_checksum;
  bool operator==(const VerifyVerified&) const = default;
};
struct VerifyFailed {
  std::string error;
  bool operator==(const VerifyFailed&) const = default;
};
// NotStarted -> Running on the first Complete; then Verified or Failed, never Running again.
using VerifyState = std::variant<VerifyNotStarted, VerifyRunning, VerifyVerified, VerifyFailed>;

// The data-channel offers handed out for one transfer and whom its streams may come from.
struct DataChannelGrant {
  // Session tokens of the offers (one per accepted Initiate that asked for the data channel).
  std::vector<std::string> tokens;
  // The connection count of the latest offer: the most streams the transfer takes.
  std::uint64_t offered_connections = 0;
  // The sender data-channel addresses ("ip:port") its Initiate carried.
  std::vector<std::string> sender_addrs;
};

struct ReceiveState : ReceiveFile {
  // The peer that initiated the transfer; chunks, deltas and control requests that carry a peer
  // identity are taken only from it.
  std::optional<p2p::PeerId> initiator;
  // JSON text of the bundle manifest; present marks a bundle transfer.
  std::optional<std::string> bundle_manifest;
  // The sender announced that it polls for the outcome of Complete.
  bool supports_async_complete = false;
  // The data-channel offers handed out for this transfer; none while |tokens| is empty.
  Guarded<DataChannelGrant> data_channel_grant;

  Guarded<VerifyState> verify_state{};
  // The count this state was added to when it was created.
  ActiveTransferCounter active_counter;
  // Its share of the initiator's memory budget; given back when the state is freed.
  std::unique_ptr<MemoryCharge> memory_charge;
  // The disk space it was admitted with, counted against later receives to the same volume.
  SpaceClaim space_claim;
  // What the folders its DirectPack packs made take (kFolderClaimBytes each): written against
  // |space_claim| as much as the bytes it records.
  std::atomic<std::uint64_t> staged_folder_bytes{0};
  // Set by the first release; guards the single decrement of |active_counter|.
  std::atomic<bool> released{false};
  // Another receive of the same initiator delivered its destination: once it is quiet for
  // kParkIdleSecs, nothing will continue it, and it goes with its files.
  std::atomic<bool> replaced{false};

  VerifyState verify_snapshot() const {
    std::lock_guard lock(verify_state.mu);
    return verify_state.value;
  }
};

// What stays of a delivered transfer for a day after its state was released.
struct CompletionReceipt {
  std::optional<p2p::PeerId> initiator;
  std::string final_checksum;
  std::uint64_t expires_at_secs = 0;  // receiver clock
  std::uint32_t total_chunks = 0;
  bool direct_pack = false;
};

inline constexpr std::uint64_t kReceiptLifetimeSecs = 86400;

// A state or receipt belongs to another peer only when both identities are present and differ;
// a missing identity on either side is never a mismatch.
inline bool belongs_to_other_peer(const std::optional<p2p::PeerId>& owner,
                                  const std::optional<p2p::PeerId>& requester) {
  return owner && requester && *owner != *requester;
}

// Sets |released| and |discarded| (a state let go saves no sidecar any more); only the call that
// changed |released| lowers the state's count by one.
inline void release_receive_state(ReceiveState& state) {
  state.discarded.store(true);
  if (state.released.exchange(true)) return;
  if (state.active_counter) state.active_counter->fetch_sub(1);
}

}  // namespace tarnbeck::transfer
