// OVERVIEW: byte-rate limiting at two levels.
//
// A RateLimiter may have a rate of its own, kept by a TokenBucket (capacity one second of rate,
// starts full). Above all limiters stands at most one process-wide GroupBudget, the agent-wide
// bandwidth ceiling set from the heartbeat (set_group_bandwidth_limit / set_bandwidth_ceiling):
// its rate is shared by the live limiters in proportion to their weights (virtual-time fair
// queueing: a member more than half a second ahead of its share is told to re-check in 500 ms,
// uncharged), and its own token balance (capacity one second) holds the total rate. Limiters
// join the current group lazily at creation and at each acquire, and leave it when dropped.
//
// One limiter serves both descriptions of the agent-wide limit: set_bandwidth_ceiling(rate) is
// set_group_bandwidth_limit(rate > 0, rate); a lone member of the group is held to exactly the
// ceiling's rate with at most one second's worth of burst, as a plain agent-wide bucket would.
//
// A request is never split: the whole byte count is charged at once and the debt is paid by
// waiting. Acquiring only waits: it never fails, has no time-out and writes no log lines;
// cancelling the acquiring coroutine ends its sleep, as a stop request ends the wait of a
// blocking thread (anything charged stays charged).
//
// The arithmetic takes `now` as an argument so tests step time by hand; the acquire functions
// read std::chrono::steady_clock and sleep on Asio timers (or the calling thread).
// Thread-safety: every function may be called from any thread or task at once; locks are held
// only for the arithmetic, never across a wait.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace tarnbeck::config {

using SteadyTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class RateLimiter;

class TokenBucket {
 public:
  // |rate| in bytes per second; 0 or less is unlimited. Starts full.
  TokenBucket(double rate, SteadyTime now);
  double rate() const { return rate_; }
  // Charges |bytes| and returns the wait that pays the debt (zero for none).
  Nanos take(std::uint64_t bytes, SteadyTime now);
  double tokens_for_testing();

 private:
  const double rate_;
  std::mutex mu_;
  double tokens_;
  SteadyTime last_;
};

// One limiter's place in a group. The group holds it weakly.
struct GroupMember {
  explicit GroupMember(double w) : weight(w) {}
  const double weight;
  std::atomic<double> finish_tag{0.0};  // on the group's virtual clock (bytes per weight)
};

class GroupBudget {
 public:
  GroupBudget(double rate, SteadyTime now);
  double rate() const { return rate_; }
  size_t live_members_for_testing();

 private:
  friend class RateLimiter;
  friend std::pair<Nanos, bool> shared_budget_delay(RateLimiter&, std::uint64_t, SteadyTime);
  void prune_locked();

  const double rate_;
  std::mutex mu_;
  std::vector<std::weak_ptr<GroupMember>> members_;
  double v_ = 0.0;
  SteadyTime v_last_;
  double tokens_;
  SteadyTime tokens_last_;
};

// Holds the current group. The process has one (process_group_registry); tests make their own.
class GroupRegistry {
 public:
  std::shared_ptr<GroupBudget> current() const;
  // Disabled or rate 0 removes the group; a group whose whole-byte rate equals |rate| stays;
  // otherwise a new group (no members, virtual time 0, full balance) replaces it.
  void set_limit(bool enabled, std::uint64_t rate, SteadyTime now);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<GroupBudget> group_;
};

GroupRegistry& process_group_registry();

std::shared_ptr<GroupBudget> current_group_budget();
void set_group_bandwidth_limit(bool enabled, std::uint64_t rate);
// The agent-wide ceiling: a positive rate installs it, none or 0 removes it.
void set_bandwidth_ceiling(std::optional<std::uint64_t> rate);
// The current ceiling's rate in bytes per second, or none.
std::optional<double> global_bandwidth_budget();

class RateLimiter {
 public:
  // Use new_rate_limiter.
  RateLimiter(std::shared_ptr<TokenBucket> bucket, double weight, GroupRegistry& registry);

  // Joins the registry's current group when it changed (the finish tag starts at the group's
  // virtual time); returns it.
  std::shared_ptr<GroupBudget> join_current_group();
  bool has_own_bucket() const { return bucket_ != nullptr; }
  TokenBucket* bucket() const { return bucket_.get(); }
  double weight() const { return member_->weight; }
  // True when it has a bucket of its own or a group budget is configured.
  bool is_limiting() const;

 private:
  friend std::pair<Nanos, bool> shared_budget_delay(RateLimiter&, std::uint64_t, SteadyTime);
  std::shared_ptr<TokenBucket> bucket_;
  std::shared_ptr<GroupMember> member_;
  GroupRegistry* registry_;
  std::mutex cache_mu_;
  std::shared_ptr<GroupBudget> cached_;
};

// A limiter with an own bucket only when |rate| is present and not 0; a weight that is not
// finite and positive becomes 1. Joins the current group before it is returned.
std::shared_ptr<RateLimiter> new_rate_limiter(std::optional<std::uint64_t> rate, double weight,
                                              GroupRegistry& registry = process_group_registry());
inline std::shared_ptr<RateLimiter> new_unit_weight_rate_limiter(
    std::optional<std::uint64_t> rate) {
  return new_rate_limiter(rate, 1.0);
}
// The share-link form: an own rate only when |own_rate_applies|.
inline std::shared_ptr<RateLimiter> acquire_rate_limit(bool own_rate_applies, std::uint64_t rate) {
  return new_rate_limiter(own_rate_applies ? std::optional<std::uint64_t>(rate) : std::nullopt,
                          1.0);
}

Nanos token_bucket_take(TokenBucket& bucket, std::uint64_t bytes, SteadyTime now);

// The group stage: (wait, done). Not done means: sleep |wait| (500 ms) and ask again.
std::pair<Nanos, bool> shared_budget_delay(RateLimiter& limiter, std::uint64_t bytes,
                                           SteadyTime now);

// Waits until |bytes| may be moved: the own bucket, then the group stage until granted.
boost::asio::awaitable<void> rate_limiter_acquire(std::shared_ptr<RateLimiter> limiter,
                                                  std::uint64_t bytes);
// The same for a caller on a blocking thread: sleeps the thread, in slices of at most
// kBlockingWaitSlice, and ends at once when |stop| is requested (anything charged stays
// charged). True once |bytes| may be moved; false when stopped first.
inline constexpr std::chrono::milliseconds kBlockingWaitSlice{100};
bool rate_limiter_acquire_blocking(RateLimiter& limiter, std::uint64_t bytes,
                                   const std::stop_token& stop = {});
inline bool acquire_rate_limit_blocking(RateLimiter& limiter, std::uint64_t bytes,
                                        const std::stop_token& stop = {}) {
  return rate_limiter_acquire_blocking(limiter, bytes, stop);
}

// The shuttle's limiter: the group stage, then an optional pacing stage with a next-free
// instant shared by all its users.
class ShuttleLimiter {
 public:
  ShuttleLimiter(std::optional<double> pacing_rate, std::shared_ptr<RateLimiter> limiter,
                 SteadyTime now);
  RateLimiter& limiter() { return *limiter_; }
  const std::optional<double>& pacing_rate() const { return pacing_rate_; }
  // Reserves the pacing slot for |bytes| and returns the instant to sleep until.
  SteadyTime reserve_pacing(std::uint64_t bytes, SteadyTime started);

 private:
  std::optional<double> pacing_rate_;
  std::shared_ptr<RateLimiter> limiter_;
  std::mutex pacing_mu_;
  SteadyTime next_free_;
};

// With a rate present and not 0: pacing at that rate. Without one and without a current group:
// none (the shuttle runs unlimited).
std::shared_ptr<ShuttleLimiter> shuttle_rate_limiter(
    std::optional<std::uint64_t> rate, GroupRegistry& registry = process_group_registry());

boost::asio::awaitable<void> shuttle_limiter_acquire(std::shared_ptr<ShuttleLimiter> shuttle,
                                                     std::uint64_t bytes, SteadyTime started);

}  // namespace tarnbeck::config
