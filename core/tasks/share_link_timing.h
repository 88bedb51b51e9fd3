// OVERVIEW: the timing of a share-link upload: how long it may go without progress
// (stall_window), how long to wait before the next attempt (retry_delay), the stall watch it
// runs under (new_stall_watch, mark_progress; the watch itself is config::Watchdog, run by
// config::run_with_watchdog) and how a file time becomes the milliseconds a share-link manifest
// carries (file_time_millis). No state of their own; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/config/watchdog.h"

namespace tarnbeck::tasks {

inline constexpr std::chrono::seconds kStallCheckInterval{10};

// max(300, size / 65536) + 60 seconds: 360 s up to 19,726,335 bytes, then one second more per
// 65,536 bytes.
std::chrono::seconds stall_window(std::uint64_t upload_size);

// base * 2^min(attempt, 4), capped at 60 s; a product too large for the duration type counts as
// above the cap.
std::chrono::nanoseconds retry_delay(std::uint32_t attempt, std::chrono::nanoseconds base);

// A watch that starts now with |window| of allowed inactivity, checked every 10 s.
std::shared_ptr<config::Watchdog> new_stall_watch(std::chrono::nanoseconds window);

// Stores the whole milliseconds since the watch's start as its latest progress.
void mark_progress(const config::Watchdog& watch);

// Whole milliseconds since the Unix epoch (rounded down), or none before the epoch.
std::optional<std::uint64_t> file_time_millis(std::chrono::system_clock::time_point t);

}  // namespace tarnbeck::tasks
