// OVERVIEW: where transfer progress goes. Producers (senders, receivers, the transfer monitor)
// hand KvBody updates to a ProgressSink and flush it after their last update of a transfer.
//
//   SignalingProgress  (also ThrottledProgress) forwards updates to the cloud as
//                      "transfer-progress" messages through a ProgressReporter, at most one per
//                      transfer per 900 ms; terminal statuses go out at once
//   SharedProgress     the agent's in-process cache of the latest update per transfer, read by
//                      the pipe and the local web server and pruned by the transfer monitor
//   TeeProgress        hands every update to two sinks at once
//
// Sinks are shared through std::shared_ptr and may be called from several coroutines at once.
// None of the sinks here returns an error; the error side exists for other implementations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/rw_lock.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_progress.h"

namespace tarnbeck::transfer {

// The progress record ("transferId", "status", "errorMessage", "bytesTransferred", "speed",
// "eta", "completedChunks", "totalChunks").
using KvBody = cloud::KvBody;
using TransferProgressUpdate = cloud::KvBody;

// Exactly "ready", "failed", "expired", "deleted", "completed" or "cancelled" (case-sensitive).
bool is_terminal_status(std::string_view status);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual boost::asio::awaitable<Result<void>> report(KvBody update) = 0;
  // Delivers what report() held back.
  virtual boost::asio::awaitable<Result<void>> flush() = 0;
};

// What SignalingProgress sends through: queues one "transfer-progress" message carrying the
// update's fields and |source| ("sender" or "receiver"). The signaling client satisfies it;
// errors ("Not connected", a closed outbound channel) are logged by the sink and dropped.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual boost::asio::awaitable<Result<void>> send_transfer_progress(const KvBody& update,
                                                                      std::string_view source) = 0;
};

class SignalingProgress final : public ProgressSink {
 public:
  static constexpr std::chrono::milliseconds kThrottle{900};
  static constexpr std::chrono::seconds kIdleSweep{3600};

  // |clock| must outlive the sink.
  SignalingProgress(std::shared_ptr<ProgressReporter> reporter, std::string source,
                    const Clock& clock = real_clock());

  boost::asio::awaitable<Result<void>> report(KvBody update) override;
  boost::asio::awaitable<Result<void>> flush() override;

  const std::string& source() const { return source_; }

 private:
  struct ThrottleEntry {
    SteadyTime last_sent;
    std::optional<KvBody> pending;
  };
  boost::asio::awaitable<void> send(const KvBody& update);

  std::shared_ptr<ProgressReporter> reporter_;
  std::string source_;
  const Clock& clock_;
  RwLock state_lock_;                           // used as a mutex (write side only)
  std::map<std::string, ThrottleEntry> state_;  // guarded by state_lock_
};
using ThrottledProgress = SignalingProgress;

// The latest update of one transfer and the instant it was stored.
struct ProgressCacheEntry {
  KvBody update;
  SteadyTime stored;
};

class SharedProgress final : public ProgressSink {
 public:
  static constexpr std::chrono::seconds kTerminalRetention{600};
  static constexpr std::chrono::seconds kStaleRetention{86400};

  explicit SharedProgress(const Clock& clock = real_clock()) : clock_(clock) {}

  // Stores the update as its transfer's latest (every status, no throttling).
  boost::asio::awaitable<Result<void>> report(KvBody update) override;
  boost::asio::awaitable<Result<void>> flush() override;

  // A copy of the latest update of |transfer_id|, or none.
  boost::asio::awaitable<std::optional<KvBody>> latest(std::string transfer_id);
  // Copies of the latest updates of every transfer, in transfer-id order.
  boost::asio::awaitable<std::vector<KvBody>> all();
  // Removes terminal entries stored 600 s or more ago, then others stored 86,400 s or more ago.
  boost::asio::awaitable<void> prune();

 private:
  const Clock& clock_;
  RwLock lock_;
  std::map<std::string, ProgressCacheEntry> entries_;  // guarded by lock_
};

// The lookups and the clean-up under the names their callers use.
boost::asio::awaitable<std::optional<KvBody>> shared_progress_snapshot(
    std::shared_ptr<SharedProgress> state, std::string transfer_id);
inline boost::asio::awaitable<std::optional<KvBody>> latest_progress(
    std::shared_ptr<SharedProgress> state, std::string transfer_id) {
  return shared_progress_snapshot(std::move(state), std::move(transfer_id));
}
boost::asio::awaitable<void> prune_progress_state(std::shared_ptr<SharedProgress> state);

class TeeProgress final : public ProgressSink {
 public:
  TeeProgress(std::shared_ptr<ProgressSink> primary, std::shared_ptr<ProgressSink> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  // Both sinks run concurrently in the calling coroutine; failures are logged, never returned.
  boost::asio::awaitable<Result<void>> report(KvBody update) override;
  boost::asio::awaitable<Result<void>> flush() override;

 private:
  std::shared_ptr<ProgressSink> primary_;
  std::shared_ptr<ProgressSink> secondary_;
};

}  // namespace tarnbeck::transfer
