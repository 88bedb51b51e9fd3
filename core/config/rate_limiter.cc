#include "core/config/rate_limiter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace tarnbeck::config {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

double seconds_between(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

Nanos seconds_to_nanos(double s) {
  if (!(s > 0.0)) return Nanos(0);
  double ns = s * 1e9;
  if (ns >= 9.2e18) return Nanos(std::numeric_limits<std::int64_t>::max());
  return Nanos(static_cast<std::int64_t>(ns));
}

double refill(double tokens, double rate, double elapsed) {
  double sum = tokens + elapsed * rate;
  return std::isnan(sum) ? rate : std::min(rate, sum);
}

}  // namespace

TokenBucket::TokenBucket(double rate, SteadyTime now) : rate_(rate), tokens_(rate), last_(now) {}

Nanos TokenBucket::take(std::uint64_t bytes, SteadyTime now) {
  if (!(rate_ > 0.0)) return Nanos(0);
  std::lock_guard lock(mu_);
  tokens_ = refill(tokens_, rate_, seconds_between(last_, now)) - static_cast<double>(bytes);
  last_ = now;
  return tokens_ < 0 ? seconds_to_nanos(-tokens_ / rate_) : Nanos(0);
}

double TokenBucket::tokens_for_testing() {
  std::lock_guard lock(mu_);
  return tokens_;
}

Nanos token_bucket_take(TokenBucket& bucket, std::uint64_t bytes, SteadyTime now) {
  return bucket.take(bytes, now);
}

GroupBudget::GroupBudget(double rate, SteadyTime now)
    : rate_(rate), v_last_(now), tokens_(rate), tokens_last_(now) {}

void GroupBudget::prune_locked() {
  std::erase_if(members_, [](const std::weak_ptr<GroupMember>& m) { return m.expired(); });
}

size_t GroupBudget::live_members_for_testing() {
  std::lock_guard lock(mu_);
  prune_locked();
  return members_.size();
}

std::shared_ptr<GroupBudget> GroupRegistry::current() const {
  std::shared_lock lock(mu_);
  return group_;
}

namespace {

// A rate back as the whole number it was set from; a rate at or past 2^64 (the largest limits
// round up to it) is the largest whole number, not a conversion without a defined result.
std::uint64_t whole_rate(double rate) {
  constexpr double kPast = 18446744073709551616.0;  // 2^64
  if (!(rate < kPast)) return std::numeric_limits<std::uint64_t>::max();
  return rate <= 0 ? 0 : static_cast<std::uint64_t>(rate);
}

}  // namespace

void GroupRegistry::set_limit(bool enabled, std::uint64_t rate, SteadyTime now) {
  std::unique_lock lock(mu_);
  if (!enabled || rate == 0) {
    group_.reset();
    return;
  }
  if (group_ && whole_rate(group_->rate()) == rate) return;
  group_ = std::make_shared<GroupBudget>(static_cast<double>(rate), now);
}

GroupRegistry& process_group_registry() {
  static GroupRegistry registry;
  return registry;
}

std::shared_ptr<GroupBudget> current_group_budget() { return process_group_registry().current(); }

void set_group_bandwidth_limit(bool enabled, std::uint64_t rate) {
  process_group_registry().set_limit(enabled, rate, std::chrono::steady_clock::now());
}

void set_bandwidth_ceiling(std::optional<std::uint64_t> rate) {
  set_group_bandwidth_limit(rate.has_value() && *rate > 0, rate.value_or(0));
}

std::optional<double> global_bandwidth_budget() {
  auto g = current_group_budget();
  if (!g) return std::nullopt;
  return g->rate();
}

RateLimiter::RateLimiter(std::shared_ptr<TokenBucket> bucket, double weight,
                         GroupRegistry& registry)
    : bucket_(std::move(bucket)),
      member_(std::make_shared<GroupMember>(std::isfinite(weight) && weight > 0 ? weight : 1.0)),
      registry_(&registry) {}

std::shared_ptr<GroupBudget> RateLimiter::join_current_group() {
  std::shared_ptr<GroupBudget> g = registry_->current();  // registry lock released here
  std::lock_guard cache(cache_mu_);
  if (cached_ == g) return g;
  cached_.reset();
  if (g) {
    std::lock_guard lock(g->mu_);
    g->prune_locked();
    bool present = std::any_of(g->members_.begin(), g->members_.end(),
                               [&](const auto& m) { return m.lock() == member_; });
    if (!present) {
      member_->finish_tag.store(g->v_, std::memory_order_relaxed);
      g->members_.push_back(member_);
    }
  }
  cached_ = g;
  return g;
}

bool RateLimiter::is_limiting() const {
  return bucket_ != nullptr || registry_->current() != nullptr;
}

std::shared_ptr<RateLimiter> new_rate_limiter(std::optional<std::uint64_t> rate, double weight,
                                              GroupRegistry& registry) {
  std::shared_ptr<TokenBucket> bucket;
  if (rate && *rate != 0) {
    bucket =
        std::make_shared<TokenBucket>(static_cast<double>(*rate), std::chrono::steady_clock::now());
  }
  auto limiter = std::make_shared<RateLimiter>(std::move(bucket), weight, registry);
  limiter->join_current_group();
  return limiter;
}

std::pair<Nanos, bool> shared_budget_delay(RateLimiter& limiter, std::uint64_t bytes,
                                           SteadyTime now) {
  std::shared_ptr<GroupBudget> g = limiter.join_current_group();
  if (!g) return {Nanos(0), true};
  GroupMember& self = *limiter.member_;
  std::lock_guard lock(g->mu_);
  g->prune_locked();
  double w = self.weight;
  for (const auto& weak : g->members_) {
    auto m = weak.lock();
    if (!m || m.get() == &self) continue;
    if (m->finish_tag.load(std::memory_order_relaxed) > g->v_) w += m->weight;
  }
  g->v_ += (g->rate_ / w) * seconds_between(g->v_last_, now);
  g->v_last_ = std::max(g->v_last_, now);
  double tag = self.finish_tag.load(std::memory_order_relaxed);
  double s = std::isnan(tag) ? g->v_ : std::max(tag, g->v_);
  double lead = (s - g->v_) * w / g->rate_;
  if (!std::isfinite(lead)) return {Nanos(0), true};
  if (lead > 0.5) return {500ms, false};
  self.finish_tag.store(s + static_cast<double>(bytes) / self.weight, std::memory_order_relaxed);
  g->tokens_ = refill(g->tokens_, g->rate_, seconds_between(g->tokens_last_, now)) -
               static_cast<double>(bytes);
  g->tokens_last_ = std::max(g->tokens_last_, now);
  double debt = g->tokens_ < 0 ? -g->tokens_ / g->rate_ : 0.0;
  return {seconds_to_nanos(std::max(lead, debt)), true};
}

namespace {
asio::awaitable<void> sleep_for(Nanos d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<void> rate_limiter_acquire(std::shared_ptr<RateLimiter> limiter,
                                           std::uint64_t bytes) {
  if (TokenBucket* b = limiter->bucket()) {
    co_await sleep_for(b->take(bytes, std::chrono::steady_clock::now()));
  }
  for (;;) {
    auto [wait, done] = shared_budget_delay(*limiter, bytes, std::chrono::steady_clock::now());
    co_await sleep_for(wait);
    if (done) co_return;
  }
}

namespace {
// Sleeps the calling thread for |d| in slices of kBlockingWaitSlice, waking as soon as |stop| is
// requested. False when stopped.
bool sleep_unless_stopped(Nanos d, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (d.count() <= 0) return true;
  const SteadyTime now = std::chrono::steady_clock::now();
  const SteadyTime deadline = d < SteadyTime::max() - now ? now + d : SteadyTime::max();
  std::mutex mu;
  std::condition_variable_any cv;  // nothing notifies it but the stop request
  std::unique_lock lock(mu);
  for (;;) {
    const SteadyTime t = std::chrono::steady_clock::now();
    if (t >= deadline) return true;
    const SteadyTime until = deadline - t > kBlockingWaitSlice ? t + kBlockingWaitSlice : deadline;
    if (cv.wait_until(lock, stop, until, [&stop] { return stop.stop_requested(); })) return false;
  }
}
}  // namespace

bool rate_limiter_acquire_blocking(RateLimiter& limiter, std::uint64_t bytes,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (TokenBucket* b = limiter.bucket()) {
    if (!sleep_unless_stopped(b->take(bytes, std::chrono::steady_clock::now()), stop)) {
      return false;
    }
  }
  for (;;) {
    auto [wait, done] = shared_budget_delay(limiter, bytes, std::chrono::steady_clock::now());
    if (!sleep_unless_stopped(wait, stop)) return false;
    if (done) return true;
  }
}

ShuttleLimiter::ShuttleLimiter(std::optional<double> pacing_rate,
                               std::shared_ptr<RateLimiter> limiter, SteadyTime now)
    : pacing_rate_(pacing_rate), limiter_(std::move(limiter)), next_free_(now) {}

SteadyTime ShuttleLimiter::reserve_pacing(std::uint64_t bytes, SteadyTime started) {
  Nanos d = seconds_to_nanos(static_cast<double>(bytes) / *pacing_rate_);
  std::lock_guard lock(pacing_mu_);
  next_free_ = std::max(next_free_, started) + d;
  return next_free_;
}

std::shared_ptr<ShuttleLimiter> shuttle_rate_limiter(std::optional<std::uint64_t> rate,
                                                     GroupRegistry& registry) {
  std::optional<double> pacing;
  if (rate && *rate != 0) pacing = static_cast<double>(*rate);
  if (!pacing && !registry.current()) return nullptr;
  return std::make_shared<ShuttleLimiter>(pacing, new_rate_limiter(std::nullopt, 1.0, registry),
                                          std::chrono::steady_clock::now());
}

asio::awaitable<void> shuttle_limiter_acquire(std::shared_ptr<ShuttleLimiter> shuttle,
                                              std::uint64_t bytes, SteadyTime started) {
  if (bytes == 0) co_return;
  std::shared_ptr<RateLimiter> limiter(shuttle, &shuttle->limiter());
  co_await rate_limiter_acquire(limiter, bytes);
  if (!shuttle->pacing_rate()) co_return;
  SteadyTime next = shuttle->reserve_pacing(bytes, started);
  auto now = std::chrono::steady_clock::now();
  if (next > now) co_await sleep_for(next - now);
}

}  // namespace tarnbeck::config
