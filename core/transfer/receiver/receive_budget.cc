/*
 * Keeps a ledger of bytes held per peer and works out how much disk space a new receive must leave
 * to others. A MemoryCharge records its own part of a peer's account, so its destructor can return
 * exactly that. Where both locks are needed, the charge's is taken before the budget's, and the
 * budget never calls back into a charge.
 */
#include "core/transfer/receiver/receive_budget.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnbeck::transfer {

Result<void> ReceiveMemoryBudget::charge(std::string_view peer, std::string_view transfer_id,
                                         std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = used_.find(peer);
  const std::uint64_t used = it == used_.end() ? 0 : it->second;
  // Compared by subtraction so that a huge request cannot overflow a sum. With a limit of 100 and
  // 70 in use, 30 passes and 31 is refused.
  if (bytes > limit_ || used > limit_ - bytes) {
    return Error(Errc::kUnavailable,
                 fmt::format("Too much transfer state held for this peer (at most {} bytes): "
                             "transfer {} needs {} bytes more, {} in use",
                             limit_, transfer_id, bytes, used));
  }
  if (it == used_.end()) it = used_.emplace(std::string(peer), 0).first;
  it->second += bytes;
  return ok();
}

void ReceiveMemoryBudget::release(std::string_view peer, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = used_.find(peer);
  if (it == used_.end()) return;
  it->second = it->second > bytes ? it->second - bytes : 0;
  // Empty accounts are dropped, so the map does not grow with peers that have gone.
  if (it->second == 0) used_.erase(it);
}

std::uint64_t ReceiveMemoryBudget::used(std::string_view peer) const {
  std::lock_guard lock(mu_);
  auto it = used_.find(peer);
  return it == used_.end() ? 0 : it->second;
}

MemoryCharge::MemoryCharge(std::shared_ptr<ReceiveMemoryBudget> budget, std::string peer,
                           std::string transfer_id)
    : budget_(std::move(budget)), peer_(std::move(peer)), transfer_id_(std::move(transfer_id)) {}

MemoryCharge::~MemoryCharge() {
  if (budget_ && bytes_ > 0) budget_->release(peer_, bytes_);
}

Result<void> MemoryCharge::add(std::uint64_t bytes) {
  if (!budget_) return ok();
  std::lock_guard lock(mu_);
  // A refusal returns here with bytes_ unchanged, so the destructor never gives back what was not
  // granted.
  EP_TRY(budget_->charge(peer_, transfer_id_, bytes));
  bytes_ += bytes;
  return ok();
}

void MemoryCharge::reduce_to(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes_ <= bytes) return;
  if (budget_) budget_->release(peer_, bytes_ - bytes);
  bytes_ = bytes;
}

std::uint64_t MemoryCharge::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t space_held_against(const std::map<std::string, std::uint64_t, std::less<>>& held,
                                 std::string_view asker, std::uint64_t available) {
  // The asker counts even without claims, so the divisor below is at least 1. Example: 900
  // available, a holds 600 and b 100. For a new asker c the share is 300 and the result 300 + 100
  // = 400; for a itself the share is 450 and the result 600 + 100 = 700.
  std::uint64_t peers = held.size();
  if (!held.contains(asker)) ++peers;
  const std::uint64_t share = available / peers;
  std::uint64_t reserved = 0;
  for (const auto& [account, bytes] : held) {
    reserved = saturating_add(reserved, account == asker ? bytes : std::min(bytes, share));
  }
  return reserved;
}

}  // namespace tarnbeck::transfer
