// OVERVIEW: the progress reports of a download between its chunks: a once-a-second ticker and
// the "transferring" update whose speed comes from the bytes of the last 5 seconds.
//
// The ticker is a plain state machine on instants (time comes in from the caller), so tests
// step it on a manual clock. Its first tick is one second after it is made; a tick taken late
// moves the following ones back by the same amount instead of firing the missed ones in a burst.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/common/speed_calculator.h"

namespace tarnbeck::objectstore {

class ProgressTicker {
 public:
  static constexpr std::chrono::seconds kPeriod{1};

  explicit ProgressTicker(SteadyTime start) : next_(start + kPeriod) {}

  // When the next tick is due.
  SteadyTime next_tick() const { return next_; }

  // True when a tick is due at |now|; the next one is then due a period after |now|.
  bool take(SteadyTime now);

 private:
  SteadyTime next_;
};

// The "transferring" update: |bytes_done| and |completed| of |total_bytes| and |total_chunks|;
// the speed is what |window| makes of |live_bytes| (every byte received so far, including the
// chunks still in flight), the eta follows from it (0 without a speed).
transfer::KvBody transferring_update(transfer::SpeedCalculator& window, std::string transfer_id,
                                     std::uint64_t live_bytes, std::uint64_t bytes_done,
                                     std::uint64_t total_bytes, std::uint32_t completed,
                                     std::uint32_t total_chunks);

}  // namespace tarnbeck::objectstore
