/*
 * Decides from the caller's instants whether a progress report is due and fills that report from
 * the caller's counters.
 */
#include "core/objectstore/progress_ticker.h"

#include <utility>

namespace tarnbeck::objectstore {

bool ProgressTicker::take(SteadyTime now) {
  if (now < next_) return false;
  // Due at 3 s but taken at 5.5 s, the next tick is due at 6.5 s.
  next_ = now + kPeriod;
  return true;
}

transfer::KvBody transferring_update(transfer::SpeedCalculator& window, std::string transfer_id,
                                     std::uint64_t live_bytes, std::uint64_t bytes_done,
                                     std::uint64_t total_bytes, std::uint32_t completed,
                                     std::uint32_t total_chunks) {
  transfer::KvBody u;
  u.transfer_id = std::move(transfer_id);
  u.status = "transferring";
  u.bytes_transferred = bytes_done;
  u.completed_chunks = completed;
  u.total_chunks = total_chunks;
  // Adds a sample to |window| and must precede the eta, which reads this speed.
  u.speed = transfer::record_throughput_sample(window, live_bytes);
  u.eta = transfer::eta_seconds(total_bytes, bytes_done, u.speed);
  return u;
}

}  // namespace tarnbeck::objectstore
