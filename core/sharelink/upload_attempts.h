// OVERVIEW: the attempts of one share-link upload. Each attempt runs the upload flow under a
// stall watch (inactivity window max(300, n / 65536) + 60 s, n the part size of a multipart
// task or else the chunk size; checked every 10 s). Around the attempts the cloud's count of
// stored bytes is probed (resume-info): a multipart task whose count grew within the last
// 1800 s sleeps a back-off (5, 10, 20, 40, then 60 s) and tries again; once the count stayed
// flat for 1800 s it gives up with "network too unstable — no upload progress for 1800s" and
// stays pending. A task without multipart has no budget: its first retryable failure ends the
// attempts with that failure's own text, and the task stays pending for the replay. A failure
// that is not retryable ends the attempts at once.
//
// AttemptBudget is the pure bookkeeping (time passed in); run_share_link_upload_attempts drives
// it. No log lines of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/share_link_context.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

inline constexpr std::chrono::seconds kNoProgressBudget{1800};
inline constexpr std::chrono::seconds kBackoffBase{5};

// How the attempts ended, when they did not succeed.
struct FinalFailure {
  std::string message;
  // Retryable: the task file stays for the replay (and so does its package checkpoint).
  bool keep_pending = false;
  bool operator==(const FinalFailure&) const = default;
};

class AttemptBudget {
 public:
  AttemptBudget(bool multipart, SteadyTime start, std::optional<std::uint64_t> baseline);

  // The probe at the start of an attempt (none: the probe failed).
  void attempt_started(SteadyTime now, std::optional<std::uint64_t> probed);
  // After a retryable failure with its probe: the back-off to sleep before the next attempt, or
  // the final failure.
  std::expected<std::chrono::nanoseconds, FinalFailure> retryable_failure(
      SteadyTime now, std::optional<std::uint64_t> probed, std::string message);

  std::chrono::nanoseconds budget() const { return budget_; }

 private:
  void saw(SteadyTime now, std::uint64_t value);

  std::chrono::nanoseconds budget_;
  SteadyTime start_;
  std::uint64_t best_ = 0;
  std::chrono::nanoseconds last_growth_{0};
  std::uint64_t attempt_start_bytes_ = 0;
  std::uint32_t backoffs_ = 0;
};

// "1800s" for whole seconds, "0ns" for zero.
std::string budget_text(std::chrono::nanoseconds budget);

// The upload flow's inactivity window for |request|; the longest duration there is for sizes
// whose window would not fit one.
std::chrono::nanoseconds attempt_window(const signaling::ShareLinkUploadRequest& request);

// Success (none) or the final failure.
// REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<std::optional<FinalFailure>> run_share_link_upload_attempts(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::string share_root, ShareReader reader = nullptr);

}  // namespace tarnbeck::sharelink
