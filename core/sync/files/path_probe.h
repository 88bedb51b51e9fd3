// OVERVIEW: the bounded availability probe every sync run makes of its folder before it touches
// it. A folder on a hung or disconnected mount must neither hold the run nor pile up blocked
// threads: the metadata read runs on the blocking pool, the caller waits a bounded time, and a
// process-wide registry remembers each path whose read has not returned yet. A later probe of such
// a path fails at once instead of starting another read that would block as well; the path leaves
// the registry when its read finally returns, whether or not anyone still waits for it.
//
// The registry is shared by every sync method of the process (the direct engine's source, the
// shuttle sender's source and the shuttle receiver's destination). Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "core/base/async/blocking_pool.h"

namespace tarnbeck::sync {

inline constexpr std::chrono::seconds kPathProbeTimeout{20};

struct PathAvailability {
  bool exists = false;
  bool is_dir = false;
  bool operator==(const PathAvailability&) const = default;
};

// Reads |path|'s metadata on |pool|, waiting at most |timeout|. Errors (texts): "[code:<code>]
// <label> path is not responding (a previous availability check is still blocked) — …" while an
// earlier read of the same path has not returned, "[code:<code>] <label> path did not respond
// within <n>s — …" when this read outlasts |timeout| (the read goes on and keeps the path
// registered), "<label> availability probe task failed: <why>". A missing path is no error.
boost::asio::awaitable<std::variant<PathAvailability, std::string>> probe_path_availability(
    std::shared_ptr<BlockingPool> pool, std::filesystem::path path, std::string code,
    std::string label, std::chrono::milliseconds timeout = kPathProbeTimeout);

}  // namespace tarnbeck::sync
