// OVERVIEW: the attempt policy of a cloud send: after a failed attempt, whether to try again
// and after how long, or to give up with the final error. Time is passed in (the time since
// the send started), so the policy runs on a test clock.
//
//   SendAttempts attempts(/*is_object_store=*/false);
//   AttemptDecision d = attempts.after_failure(error, progress_counter, elapsed);
//   if (d.retry) { sleep(d.delay); ... } else { report(d.final_error); }
//
// A terminal error (is_terminal_transfer_error) ends the send at once. Any other error is
// retried while the send has shown progress within its stall window: 30 minutes for a send
// younger than 5 hours, a tenth of its age up to 60 hours, 6 hours after that. Waits between
// attempts: peer-to-peer 10, 20, 40, then 60 s; object store 10, 60, then 300 s.
// Not thread-safe: one per send task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnbeck::tasks {

inline constexpr std::chrono::seconds kMinStallWindow{1800};
inline constexpr std::chrono::seconds kMaxStallWindow{21600};

// min(max(floor(elapsed / 10), 1800 s), 21600 s), in whole seconds.
std::chrono::seconds stall_window(std::chrono::seconds elapsed);

// The wait before retry number |retry_index| + 1 (|retry_index| retries were started before).
std::chrono::seconds retry_delay(bool is_object_store, std::uint32_t retry_index);

struct AttemptDecision {
  bool retry = false;
  std::chrono::seconds delay{0};  // when retrying
  std::uint32_t retry_count = 0;  // retries started, including this one when retrying
  std::string final_error;        // when not retrying
};

class SendAttempts {
 public:
  explicit SendAttempts(bool is_object_store) : is_object_store_(is_object_store) {}

  // Decides after an attempt that failed with |error|, given the send's progress counter and
  // the time since the send started.
  AttemptDecision after_failure(const std::string& error, std::uint64_t progress,
                                std::chrono::seconds elapsed);

  std::uint32_t retry_count() const { return retry_count_; }

 private:
  bool is_object_store_;
  std::uint32_t retry_count_ = 0;
  std::uint64_t best_progress_ = 0;
  std::chrono::seconds last_progress_at_{0};
  std::string last_error_;
};

}  // namespace tarnbeck::tasks
