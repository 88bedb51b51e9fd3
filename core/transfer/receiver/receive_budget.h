// OVERVIEW: what the receiver lets one peer's live transfers hold: memory (ReceiveMemoryBudget,
// charged through a MemoryCharge that each receive state carries) and disk space (a SpaceClaim
// per receive state, which Initiate sums per volume before it admits another receive).
//
// Memory: each live transfer is charged for its receive state (kReceiveStateCharge), its chunk
// table at the size its announced count can grow to (one byte per chunk), the bundle manifest
// text it keeps, and each DirectPack manifest kept as its pack arrives. The charges of one peer
// together stay within kPeerReceiveMemoryBudget; a charge past it is refused with
// "Too much transfer state held for this peer (at most {limit} bytes): transfer {id} needs {n}
// bytes more, {used} in use".
//
// Thread-safety: ReceiveMemoryBudget and MemoryCharge are thread-safe; each lock is held only for
// a few arithmetic steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::transfer {

// The most transfer state one peer's live transfers may hold at once: enough for several
// transfers of the largest bundles an Initiate can describe, far below what the cap of live
// transfers times the largest tables would take.
inline constexpr std::uint64_t kPeerReceiveMemoryBudget = 256ull * 1024 * 1024;
// What a receive state costs beyond its tables: the state itself, its hashers and buffers.
inline constexpr std::uint64_t kReceiveStateCharge = 16 * 1024;
// What keeping one DirectPack manifest costs beyond its text.
inline constexpr std::uint64_t kPackManifestSlotCharge = 64;

class ReceiveMemoryBudget {
 public:
  explicit ReceiveMemoryBudget(std::uint64_t limit = kPeerReceiveMemoryBudget) : limit_(limit) {}

  // Adds |bytes| to |peer|'s account when it stays within the limit. Errors: kUnavailable, the
  // refusal text of the overview (naming |transfer_id|).
  Result<void> charge(std::string_view peer, std::string_view transfer_id, std::uint64_t bytes);
  // Gives |bytes| of |peer|'s account back.
  void release(std::string_view peer, std::uint64_t bytes);
  // What |peer|'s live transfers hold now.
  std::uint64_t used(std::string_view peer) const;
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> used_;
};

// One receive state's share of its peer's budget; all of it goes back when the charge is
// destroyed (with the state). A default-constructed charge belongs to no budget and charges
// nothing.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(std::shared_ptr<ReceiveMemoryBudget> budget, std::string peer,
               std::string transfer_id);
  ~MemoryCharge();
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Charges |bytes| more. Errors: those of ReceiveMemoryBudget::charge.
  Result<void> add(std::uint64_t bytes);
  // Gives back what is charged beyond |bytes|.
  void reduce_to(std::uint64_t bytes);
  std::uint64_t bytes() const;

 private:
  std::shared_ptr<ReceiveMemoryBudget> budget_;
  std::string peer_;
  std::string transfer_id_;
  mutable std::mutex mu_;
  std::uint64_t bytes_ = 0;
};

// What one folder a receive makes is counted for on the disk: a block of the usual file systems.
inline constexpr std::uint64_t kFolderClaimBytes = 4096;

// The disk space a live receive was admitted with: |bytes| promised on the volume mounted at
// |volume|, of which the bytes it records beyond |base_done| (its bytes_done when admitted) are
// on the disk by now. Empty |volume|: nothing was claimed.
struct SpaceClaim {
  std::filesystem::path volume;
  std::uint64_t bytes = 0;
  std::uint64_t base_done = 0;

  // What the receive may still write of its claim, given its current bytes_done.
  std::uint64_t outstanding(std::uint64_t bytes_done) const {
    const std::uint64_t written = bytes_done > base_done ? bytes_done - base_done : 0;
    return written >= bytes ? 0 : bytes - written;
  }
};

// |a| + |b|, the largest u64 where it would pass it.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What a new receive of |asker| must leave free on a volume with |available| bytes, given what
// the live receives to it may still write, summed by peer (|held|, by budget account): the
// asker's own claims whole, each other peer's only up to its fair share, |available| over the
// peers that hold claims there together with the asker. One peer's unwritten claims then never
// keep another peer off the volume, and still count whole against that peer's own next receive.
std::uint64_t space_held_against(const std::map<std::string, std::uint64_t, std::less<>>& held,
                                 std::string_view asker, std::uint64_t available);

}  // namespace tarnbeck::transfer
