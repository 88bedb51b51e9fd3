// OVERVIEW: SIGINT and SIGTERM as stop requests. Once installed, every delivered signal is
// queued in the process (a self-pipe written by the handler), so a signal that arrives before
// anyone waits is kept until the next wait takes it.
//
// Thread-safety: install from any thread (once wins); one waiting thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/base/result.h"

namespace tarnbeck::platform {

enum class StopSignal : std::uint8_t { kInterrupt, kTerminate };

// Installs the handlers for SIGINT and SIGTERM (idempotent). Errors: kIo.
Result<void> install_stop_signal_handlers();

// The next queued signal, waiting up to |limit| for one; none when the limit passes first or
// the handlers are not installed.
std::optional<StopSignal> wait_stop_signal(std::chrono::milliseconds limit);

// Queues |signal| as if it had been delivered. For tests and in-process senders.
void queue_stop_signal(StopSignal signal);

}  // namespace tarnbeck::platform
