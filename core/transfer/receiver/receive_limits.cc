// What live receives may hold: the disk space they were admitted with, their peer's memory
// budget, and the end of a receive whose volume is full or read only.

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "core/base/log.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

namespace fs = std::filesystem;
using detail::budget_account;
using detail::kReceiverTarget;

namespace detail {

// Receives without a peer all share one account, the empty key, so their disk claims and memory
// charges are counted together.
std::string budget_account(const std::optional<p2p::PeerId>& peer) {
  return peer ? peer->to_base58() : std::string();
}

}  // namespace detail

// Sums what other live receives to the same volume may still write, clears left files if room is
// short, then checks the request against what remains. The returned claim must be stored as the
// receive's space_claim, because later admissions count only claims found in active_transfers_.
Result<SpaceClaim> TransferReceiver::admit_space(const std::optional<p2p::PeerId>& peer,
                                                 const fs::path& dir, std::string_view transfer_id,
                                                 std::uint64_t bytes, bool doubled,
                                                 std::uint64_t sidecar_bytes) {
  std::function<std::optional<VolumeSpace>(const fs::path&)> source;
  {
    // The source is copied out so that it runs without slots_mu_ held; a source set meanwhile
    // takes effect from the next admission.
    std::shared_lock lock(slots_mu_);
    source = volume_space_source_;
  }
  std::optional<VolumeSpace> volume = source ? source(dir) : volume_space_of(dir);
  // What the other live receives to this volume may still write, by peer. The caller holds the
  // Initiate lock, so no receive is admitted meanwhile; one that records chunks meanwhile only
  // lowers it.
  std::uint64_t reserved = 0;
  if (volume) {
    std::map<std::string, std::uint64_t, std::less<>> held;
    {
      std::shared_lock lock(active_mu_);
      for (const auto& [id, state] : active_transfers_) {
        // A transfer is not counted against itself, and claims on other mount points do not
        // compete for this space.
        if (id == transfer_id || state->space_claim.volume != volume->mount_point) continue;
        std::uint64_t& sum = held[budget_account(state->initiator)];
        // Chunk bytes and staged folders already on the disk are missing from the volume's free
        // space, so only the rest of the claim is held; counting the whole claim would charge them
        // twice.
        sum =
            saturating_add(sum, state->space_claim.outstanding(saturating_add(
                                    state->bytes_done.load(), state->staged_folder_bytes.load())));
      }
    }
    const std::uint64_t need = saturating_add(
        saturating_add(claimed_bytes(bytes, doubled), sidecar_bytes), kDiskSpaceReserve);
    if (trim_left_receives(budget_account(peer), volume->mount_point, volume->available, held,
                           need)) {
      // Their files are gone: the volume has that much more room.
      volume = source ? source(dir) : volume_space_of(dir);
    }
    // The peer's own claims count in full, another peer's only up to a fair share. With 64 GiB
    // free and two peers, the other's claim of nearly 64 GiB counts as 32 GiB. The volume is
    // tested again because the second reading may have failed.
    if (volume) reserved = space_held_against(held, budget_account(peer), volume->available);
  }
  // The sidecar goes in with the reserved bytes since the check below takes only the file's size;
  // the claim returned at the end includes it as well.
  reserved = saturating_add(reserved, sidecar_bytes);
  if (Result<void> room = check_space_on(dir, bytes, doubled, volume, reserved); !room) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", room.error().message);
    return std::move(room).error();
  }
  // An unknown volume was refused by the check above, so it can be dereferenced here.
  // kDiskSpaceReserve is left out of the claim: it is headroom added once per admission, not once
  // per live receive.
  return SpaceClaim{volume->mount_point,
                    saturating_add(claimed_bytes(bytes, doubled), sidecar_bytes), 0};
}

// Opens a new charge on the peer's account and hands it to the caller, whose receive holds its
// share of the budget through it. A refusal returns the budget's own error and no charge.
Result<std::unique_ptr<MemoryCharge>> TransferReceiver::charge_memory(
    const std::optional<p2p::PeerId>& peer, std::string_view transfer_id,
    std::uint64_t bytes) const {
  std::shared_ptr<ReceiveMemoryBudget> budget;
  {
    std::shared_lock lock(slots_mu_);
    budget = memory_budget_;
  }
  auto charge =
      std::make_unique<MemoryCharge>(budget, budget_account(peer), std::string(transfer_id));
  if (Result<void> added = charge->add(bytes); !added) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Peer {}: {}",
                peer ? peer->to_base58() : std::string("unknown"), added.error().message);
    return std::move(added).error();
  }
  return charge;
}

// Raises a charge to at least the given bytes and never lowers it: 100 held and 160 asked adds 60,
// while 100 held and 40 asked stays 100. The charge is taken over by value, so on a refusal the
// caller loses what it held too.
Result<std::unique_ptr<MemoryCharge>> TransferReceiver::top_up_memory(
    std::unique_ptr<MemoryCharge> held, const std::optional<p2p::PeerId>& peer,
    std::string_view transfer_id, std::uint64_t bytes) const {
  if (!held) return charge_memory(peer, transfer_id, bytes);
  const std::uint64_t have = held->bytes();
  // Also keeps the unsigned subtraction below from wrapping.
  if (have >= bytes) return held;
  if (Result<void> added = held->add(bytes - have); !added) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Peer {}: {}",
                peer ? peer->to_base58() : std::string("unknown"), added.error().message);
    return std::move(added).error();
  }
  return held;
}

std::uint64_t TransferReceiver::memory_charged_for(const std::optional<p2p::PeerId>& peer) const {
  std::shared_ptr<ReceiveMemoryBudget> budget;
  {
    std::shared_lock lock(slots_mu_);
    budget = memory_budget_;
  }
  return budget->used(budget_account(peer));
}

void TransferReceiver::set_volume_space_for_testing(
    std::function<std::optional<VolumeSpace>(const fs::path&)> source) {
  std::unique_lock lock(slots_mu_);
  volume_space_source_ = std::move(source);
}

// Puts a new budget in place instead of changing the limit, so charges taken earlier are not in
// what memory_charged_for then reports.
void TransferReceiver::set_memory_budget_for_testing(std::uint64_t limit) {
  std::unique_lock lock(slots_mu_);
  memory_budget_ = std::make_shared<ReceiveMemoryBudget>(limit);
}

// Keeps the first manifest given for a slot. A repeat succeeds without replacing it or charging
// the peer again.
Result<void> keep_direct_pack_manifest(ReceiveState& state, std::uint32_t index,
                                       const std::string& manifest) {
  if (index >= state.total_chunks) {
    return Error(Errc::kProtocol, fmt::format("Invalid DirectPack manifest slot {}", index));
  }
  // Held from the lookup to the insert, so two jobs bringing the same index cannot both charge for
  // it.
  std::lock_guard lock(state.direct_pack_manifests.mu);
  auto& slots = state.direct_pack_manifests.value;
  if (!slots) {
    return Error(Errc::kProtocol,
                 fmt::format("DirectPack manifests missing for {}", state.transfer_id));
  }
  if (slots->contains(index)) return ok();
  if (state.memory_charge) {
    // Charged before the insert: a manifest over the peer's budget returns here and leaves the
    // slot empty.
    EP_TRY(state.memory_charge->add(manifest.size() + kPackManifestSlotCharge));
  }
  slots->emplace(index, manifest);
  return ok();
}

// Takes one folder's block out of the space the receive was admitted with, without a lock. With
// two and a half blocks left, two calls succeed and the third is refused.
Result<void> claim_staging_folder(ReceiveState& state) {
  const SpaceClaim& claim = state.space_claim;
  std::uint64_t folders = state.staged_folder_bytes.load();
  for (;;) {
    const std::uint64_t left = claim.outstanding(saturating_add(state.bytes_done.load(), folders));
    if (left < kFolderClaimBytes) {
      return Error(Errc::kUnavailable,
                   fmt::format("DirectPack transfer {} would make more folders than the {} bytes "
                               "it was admitted with hold",
                               state.transfer_id, claim.bytes));
    }
    // On failure the exchange loads the current count into folders, so the next pass checks the
    // room again with what other threads took. Adding without this check could let two threads
    // share the last block.
    if (state.staged_folder_bytes.compare_exchange_weak(folders, folders + kFolderClaimBytes)) {
      return ok();
    }
  }
}

namespace {

// How the temporary file of |state| is opened again after it was parked: beneath its folder
// reached from the share root without following links, as Initiate opened it.
TempFileSlot::Reopen reopen_of(const ReceiveState& state) {
  // Copies the folder and path instead of referring to the state, so the function does not depend
  // on the state's lifetime.
  return [folder = state.folder,
          path = state.temp_path]() -> std::shared_ptr<platform::PositionedFile> {
    constexpr auto kMode = platform::PositionedFile::Mode::kReadWrite;
    Result<platform::PositionedFile> file = Error(Errc::kNotFound, "no folder");
    if (folder.empty()) {
      file = platform::PositionedFile::open(path, kMode);
    } else if (Result<platform::ConfinedDir> dir = open_share_folder(folder, false); dir) {
      // Only the file name is used here, so the open stays within the folder just reached; the
      // full path would be resolved from the top again.
      file = platform::PositionedFile::open_in(*dir, path.filename().string(), kMode);
    } else {
      file = std::move(dir).error();
    }
    if (!file) {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to open temp file {} again: {}",
                  path.string(), file.error().message);
      return nullptr;
    }
    return std::make_shared<platform::PositionedFile>(std::move(*file));
  };
}

// Whether |state| is a plain receive writing into its temporary file, verification not started.
bool writes_temp_file(const ReceiveState& state) {
  return !state.direct_pack.load() && state.total_chunks > 0 && !state.temp_path.empty() &&
         std::holds_alternative<VerifyNotStarted>(state.verify_snapshot());
}

}  // namespace

// Collects quiet receives under a shared lock, then drops the replaced ones and closes the files
// of the rest with active_mu_ released.
void TransferReceiver::park_quiet_receives(std::uint64_t now) {
  std::vector<std::shared_ptr<ReceiveState>> quiet;
  {
    std::shared_lock lock(active_mu_);
    for (const auto& [id, state] : active_transfers_) {
      const std::uint64_t last = state->last_activity_secs.load();
      // The first test guards the unsigned subtraction: a chunk may arrive after now was taken and
      // leave last ahead of it. Exactly kParkIdleSecs of silence is not yet quiet.
      if (now > last && now - last > kParkIdleSecs && writes_temp_file(*state)) {
        quiet.push_back(state);
      }
    }
  }
  // A quiet receive whose destination another receive of its peer delivered is not continued.
  std::vector<std::shared_ptr<ReceiveState>> replaced;
  std::erase_if(quiet, [&replaced](const std::shared_ptr<ReceiveState>& state) {
    if (!state->replaced.load()) return false;
    replaced.push_back(state);
    return true;
  });
  if (!replaced.empty()) {
    std::unique_lock lock(active_mu_);
    // The lock was released since the scan, so the id may be gone or belong to a newer state. Such
    // entries leave the list, and only receives this call itself took out of the map are dropped
    // below.
    std::erase_if(replaced, [this](const std::shared_ptr<ReceiveState>& state) {
      auto it = active_transfers_.find(state->transfer_id);
      if (it == active_transfers_.end() || it->second != state) return true;
      active_transfers_.erase(it);
      return false;
    });
  }
  drop_live_receives(replaced, "replaced by a delivered transfer of the same file");
  for (const std::shared_ptr<ReceiveState>& state : quiet) {
    if (state->temp_file.park(reopen_of(*state))) {
      EP_LOG_INFO(kReceiverTarget,
                  "[Receiver] Transfer {} quiet for over {}s: its partial file is closed until "
                  "its sender comes back",
                  state->transfer_id, kParkIdleSecs);
    }
  }
}

void TransferReceiver::end_storage_failed_receives() {
  std::vector<std::shared_ptr<ReceiveState>> failed;
  {
    // Exclusive because entries are erased during the scan; once out of the map, a receive is
    // ended by this call alone and lookups no longer find it.
    std::unique_lock lock(active_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      // A receive being verified or placed has written all it writes.
      if (std::holds_alternative<VerifyNotStarted>(it->second->verify_snapshot()) &&
          storage_failure_of(*it->second)) {
        failed.push_back(std::move(it->second));
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<ReceiveState>& state : failed) {
    const std::string text = storage_failure_of(*state).value_or("");
    release_receive_state(*state);
    {
      // No chunk job still at work saves the sidecar again once it is removed.
      std::lock_guard lock(state->sidecar_mu);
      state->discarded = true;
    }
    // Closed now, not when the last chunk job lets the state go; a job still writing keeps its
    // own handle until it ends.
    state->temp_file.reset();
    if (!state->temp_path.empty() || !state->progress_path.empty()) {
      clean_direct_pack_staging(*state);
    }
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] Transfer {} ended: {}; its partial file and progress removed",
                state->transfer_id, text);
    std::optional<SyncLegEntry> leg;
    {
      std::unique_lock lock(sync_mu_);
      if (auto it = sync_contexts_.find(state->transfer_id); it != sync_contexts_.end()) {
        // Moved out and erased under sync_mu_, then reported after the lock is released, so the
        // leg is reported once from here and the report does not run under the lock.
        leg = std::move(it->second);
        sync_contexts_.erase(it);
      }
    }
    if (leg) {
      // The progress reported is capped at the file's size.
      report_sync_leg(leg->context, SyncLegStatus::kFailed,
                      std::min(state->file_size, state->bytes_done.load()), text);
    }
  }
}

}  // namespace tarnbeck::transfer
