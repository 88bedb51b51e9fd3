/*
 * Decides after a failed attempt whether a send waits and tries again or ends. after_failure keeps
 * the highest progress seen and the time it rose, and compares the quiet time since then with
 * stall_window. Only a granted retry advances the count that picks the next delay.
 */
#include "core/tasks/send_attempts.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/tasks/transfer_report.h"

namespace tarnbeck::tasks {

std::chrono::seconds stall_window(std::chrono::seconds elapsed) {
  // An elapsed time of -5 s counts as 0 and gives the minimum; 36009 s gives 3600 s, as the
  // division drops the rest.
  const std::chrono::seconds tenth(std::max<std::int64_t>(elapsed.count(), 0) / 10);
  return std::min(std::max(tenth, kMinStallWindow), kMaxStallWindow);
}

std::chrono::seconds retry_delay(bool is_object_store, std::uint32_t retry_index) {
  if (is_object_store) {
    static constexpr std::int64_t kDelays[] = {10, 60, 300};
    return std::chrono::seconds(kDelays[std::min<std::uint32_t>(retry_index, 2)]);
  }
  // The index is capped before the shift, so a huge count cannot overflow it: index 3 gives 80,
  // cut to 60.
  const std::int64_t doubled = 10LL << std::min<std::uint32_t>(retry_index, 3);
  return std::chrono::seconds(std::min<std::int64_t>(doubled, 60));
}

AttemptDecision SendAttempts::after_failure(const std::string& error, std::uint64_t progress,
                                            std::chrono::seconds elapsed) {
  AttemptDecision decision;
  if (is_terminal_transfer_error(error)) {
    decision.retry_count = retry_count_;
    decision.final_error = error;
    return decision;
  }
  last_error_ = error;
  if (progress > best_progress_) {
    best_progress_ = progress;
    last_progress_at_ = elapsed;
  }
  const std::chrono::seconds window = stall_window(elapsed);
  const std::chrono::seconds quiet = std::max(elapsed - last_progress_at_, std::chrono::seconds(0));
  // A quiet time equal to the window already ends the send.
  if (quiet < window) {
    decision.retry = true;
    decision.delay = retry_delay(is_object_store_, retry_count_);
    decision.retry_count = ++retry_count_;
    return decision;
  }
  decision.retry_count = retry_count_;
  decision.final_error = fmt::format("no transfer progress for {}m - last error: {}",
                                     window.count() / 60, last_error_);
  return decision;
}

}  // namespace tarnbeck::tasks
