// Receives whose files outlive their place in the table: charged to the peer that wrote them
// until they are taken up again or removed, removed oldest first once that peer holds more than
// its fair share of their volume, and removed when another receive of the same peer delivered
// their destination.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace fs = std::filesystem;
using detail::budget_account;
using detail::kReceiverTarget;

namespace {

// The link itself is tested, so a dangling link counts as an entry. An empty path or a failed
// lookup counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

// Removes the files of |left|, logging why.
void remove_left_files(const ReceiveFile& files, std::string_view account, std::string_view why) {
  // The callers take the records out of the list under left_mu_ and come here after releasing it,
  // so slow file work does not hold up other users of the list.
  clean_direct_pack_staging(files);
  EP_LOG_INFO(kReceiverTarget,
              "[Receiver] Removed the partial file and progress of transfer {} left by peer {}: {}",
              files.transfer_id, account.empty() ? std::string_view("unknown") : account, why);
}

}  // namespace

// Puts a receive that leaves the table on its peer's account, as a record that later calls can
// take up, trim or drop. Direct pack receives and those without chunks or a temporary path are not
// recorded.
void TransferReceiver::note_left_receive(const ReceiveState& state) {
  if (state.direct_pack.load() || state.total_chunks == 0 || state.temp_path.empty()) return;
  // A receive whose files went with it (a failed checksum removes them) leaves nothing.
  if (!entry_exists(state.temp_path) && !entry_exists(state.progress_path)) return;
  // Only the names and paths are copied, so the record does not keep the whole receive state
  // alive.
  auto files = std::make_shared<ReceiveFile>();
  files->transfer_id = state.transfer_id;
  files->file_name = state.file_name;
  files->final_path = state.final_path;
  files->temp_path = state.temp_path;
  files->progress_path = state.progress_path;
  files->folder = state.folder;
  // The sidecar is charged at the most it can take, not at its present size.
  const std::uint64_t sidecar =
      progress_record_size(state.transfer_id, state.file_name, state.file_size, state.chunk_size,
                           state.total_chunks, state.expected_checksum)
          .most_bytes;
  // With 4 MiB of a 10 MiB file done and a sidecar of at most 1 KiB, the charge is 4 MiB + 1 KiB.
  // The count of bytes done is capped at the file size, and the sum stops at the largest value
  // instead of wrapping.
  const std::uint64_t bytes =
      saturating_add(std::min(state.file_size, state.bytes_done.load()), sidecar);
  const std::string account = budget_account(state.initiator);
  std::vector<std::shared_ptr<ReceiveFile>> past_cap;
  {
    std::lock_guard lock(left_mu_);
    // The progress path identifies a record. An older one for the same files goes first, or their
    // bytes would be charged twice.
    std::erase_if(left_receives_, [&files](const LeftReceive& left) {
      return left.files->progress_path == files->progress_path;
    });
    left_receives_.push_back(
        LeftReceive{account, state.space_claim.volume, std::move(files), bytes, ++left_order_});
    // Kept in the order they were left: the first of an account is its oldest.
    std::size_t count = 0;
    for (const LeftReceive& left : left_receives_) count += left.account == account ? 1 : 0;
    // Removes the account's oldest records until it is back at the cap; one over the cap costs one
    // record. The new record stands last and so is the last to be considered. Other accounts are
    // passed over.
    for (auto it = left_receives_.begin();
         count > kMaxLiveTransfersPerPeer && it != left_receives_.end();) {
      if (it->account == account) {
        past_cap.push_back(std::move(it->files));
        it = left_receives_.erase(it);
        --count;
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<ReceiveFile>& old : past_cap) {
    remove_left_files(*old, account, "the peer left more receives than it may hold");
  }
}

// Takes the record out of the list, so its bytes are no longer counted as left. The caller owns it
// from here and hands it to settle_left_receive, which puts it back if the files were not taken
// over.
std::optional<TransferReceiver::LeftReceive> TransferReceiver::take_up_left_receive(
    const fs::path& sidecar) {
  std::lock_guard lock(left_mu_);
  auto it = std::find_if(
      left_receives_.begin(), left_receives_.end(),
      [&sidecar](const LeftReceive& left) { return left.files->progress_path == sidecar; });
  if (it == left_receives_.end()) return std::nullopt;
  LeftReceive taken = std::move(*it);
  left_receives_.erase(it);
  return taken;
}

// Decides what becomes of a record taken up earlier. It is dropped when a live receive now works
// on the same files, when neither file exists any longer, or when a newer record covers them;
// otherwise it returns to the list.
void TransferReceiver::settle_left_receive(std::optional<LeftReceive> taken) {
  if (!taken) return;
  {
    // The table's lock is released before left_mu_ is taken, so the two are not held together
    // here.
    std::shared_lock lock(active_mu_);
    for (const auto& [id, state] : active_transfers_) {
      if (state->progress_path == taken->files->progress_path) return;
    }
  }
  if (!entry_exists(taken->files->temp_path) && !entry_exists(taken->files->progress_path)) return;
  std::lock_guard lock(left_mu_);
  // Left again meanwhile (by a receive of the same names): that record counts.
  for (const LeftReceive& left : left_receives_) {
    if (left.files->progress_path == taken->files->progress_path) return;
  }
  // The record goes back by its old order number, not to the end: with 3, 7 and 9 in the list,
  // number 5 is placed before 7. The removal loops rely on this order to find the oldest first.
  auto place =
      std::find_if(left_receives_.begin(), left_receives_.end(),
                   [&taken](const LeftReceive& left) { return left.order > taken->order; });
  left_receives_.insert(place, std::move(*taken));
}

// Sums the peer's left bytes across all volumes, unlike trim_left_receives, which looks at one.
std::uint64_t TransferReceiver::left_bytes_for(const std::optional<p2p::PeerId>& peer) const {
  const std::string account = budget_account(peer);
  std::lock_guard lock(left_mu_);
  std::uint64_t sum = 0;
  for (const LeftReceive& left : left_receives_) {
    if (left.account == account) sum = saturating_add(sum, left.bytes);
  }
  return sum;
}

// Frees space on |volume| by removing left receives of peers above an equal share, and returns
// whether any were removed. |held| gives the bytes each account holds otherwise, and |need| is
// what the asker wants on top. Only left receives are removed here.
bool TransferReceiver::trim_left_receives(
    std::string_view asker, const fs::path& volume, std::uint64_t available,
    const std::map<std::string, std::uint64_t, std::less<>>& held, std::uint64_t need) {
  std::vector<std::pair<std::string, std::shared_ptr<ReceiveFile>>> removed;
  {
    std::lock_guard lock(left_mu_);
    std::map<std::string, std::uint64_t, std::less<>> left;
    std::uint64_t left_all = 0;
    for (const LeftReceive& r : left_receives_) {
      if (r.volume != volume) continue;
      left[r.account] = saturating_add(left[r.account], r.bytes);
      left_all = saturating_add(left_all, r.bytes);
    }
    if (left.empty()) return false;
    std::set<std::string, std::less<>> peers;
    for (const auto& entry : held) peers.insert(entry.first);
    for (const auto& entry : left) peers.insert(entry.first);
    peers.insert(std::string(asker));
    // The space to divide is what is free plus what removing all left receives would free. With 30
    // GB free, 50 GB left by A, 10 GB left by B and C asking, the share is 90 / 3 = 30 GB. The
    // asker is always among the peers, so the divisor is never zero.
    const std::uint64_t share = saturating_add(available, left_all) / peers.size();
    for (const auto& [account, bytes] : left) {
      // Held bytes and the asker's need push an account towards its limit although they cannot be
      // removed here; the loop may therefore run out of records with the account still above its
      // share.
      const auto own_held = held.find(account);
      std::uint64_t own = saturating_add(bytes, own_held == held.end() ? 0 : own_held->second);
      if (account == asker) own = saturating_add(own, need);
      // Oldest first: the entries are kept in the order they were left.
      for (auto it = left_receives_.begin(); own > share && it != left_receives_.end();) {
        if (it->account == account && it->volume == volume) {
          // Continuing the example, if A left 15, 20 and 15 GB in that order, 50 falls to 35 and
          // then to 15, and the newest record stays. The minimum keeps the unsigned value from
          // wrapping below zero.
          own -= std::min(own, it->bytes);
          removed.emplace_back(account, std::move(it->files));
          it = left_receives_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (const auto& [account, files] : removed) {
    remove_left_files(*files, account, "the peer holds more than its share of the volume");
  }
  return !removed.empty();
}

// Clears away the same peer's other attempts at a destination that |done| has just delivered: left
// records first, then live receives. Without a known initiator nothing is touched, since the
// attempts could not be matched to a peer.
void TransferReceiver::drop_receives_toward(const ReceiveState& done) {
  if (!done.initiator || done.final_path.empty()) return;
  const std::string account = budget_account(done.initiator);
  std::vector<std::shared_ptr<ReceiveFile>> left;
  {
    std::lock_guard lock(left_mu_);
    for (auto it = left_receives_.begin(); it != left_receives_.end();) {
      if (it->account == account && it->files->final_path == done.final_path) {
        left.push_back(std::move(it->files));
        it = left_receives_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<ReceiveFile>& files : left) {
    remove_left_files(*files, account,
                      fmt::format("transfer {} delivered its destination", done.transfer_id));
  }
  const std::uint64_t now = monotonic_now_secs();
  std::vector<std::shared_ptr<ReceiveState>> quiet;
  {
    std::unique_lock lock(active_mu_);
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      ReceiveState& other = *it->second;
      // The delivered transfer itself is excluded by its id, and a receive whose verification has
      // begun is left alone.
      const bool same = it->first != done.transfer_id && !other.direct_pack.load() &&
                        other.total_chunks > 0 && other.initiator &&
                        *other.initiator == *done.initiator &&
                        other.final_path == done.final_path &&
                        std::holds_alternative<VerifyNotStarted>(other.verify_snapshot());
      if (!same) {
        ++it;
        continue;
      }
      // Each match is marked, but only one idle for more than kParkIdleSecs leaves the table here;
      // a busy one stays in it with the mark set.
      other.replaced.store(true);
      const std::uint64_t last = other.last_activity_secs.load();
      // Activity may be noted after |now| was read. With now 100 and last 101 the unsigned
      // difference would be huge and a busy receive would look idle, hence the comparison first.
      if (now > last && now - last > kParkIdleSecs) {
        quiet.push_back(std::move(it->second));
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after active_mu_ is released, on states already out of the table.
  drop_live_receives(quiet, "replaced by a delivered transfer of the same file");
}

// Ends receives that the caller has taken out of the table: the state is released, further sidecar
// saves are stopped, the files are removed, and a sync leg, if there was one, is reported as
// failed.
void TransferReceiver::drop_live_receives(const std::vector<std::shared_ptr<ReceiveState>>& states,
                                          std::string_view why) {
  for (const std::shared_ptr<ReceiveState>& state : states) {
    std::optional<SyncLegEntry> leg;
    {
      // The leg's entry is moved out under the lock and reported at the end without it, so the
      // report is made once and holds up nobody who needs sync_mu_.
      std::unique_lock lock(sync_mu_);
      if (auto it = sync_contexts_.find(state->transfer_id); it != sync_contexts_.end()) {
        leg = std::move(it->second);
        sync_contexts_.erase(it);
      }
    }
    release_receive_state(*state);
    {
      // No chunk job still at work saves the sidecar again once it is removed.
      std::lock_guard lock(state->sidecar_mu);
      state->discarded = true;
    }
    // The state lets go of its open temporary file before the files are cleaned up.
    state->temp_file.reset();
    clean_direct_pack_staging(*state);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Transfer {} of {} {}; its partial file removed",
                state->transfer_id, state->final_path.string(), why);
    if (leg) {
      report_sync_leg(leg->context, SyncLegStatus::kFailed,
                      std::min(state->file_size, state->bytes_done.load()), std::string(why));
    }
  }
}

}  // namespace tarnbeck::transfer
