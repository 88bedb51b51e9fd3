// OVERVIEW: one object PUT of the shuttle sender with its retry discipline: transient failures
// are repeated after jittered delays (250 ms, 750 ms, 2 s; with extended retries also 5 s,
// 10 s, 20 s), an HTTP 403 gets one fresh presigned URL from the caller's refresh operation,
// and each attempt sends the body again from its start (bytes in memory, or a spool file that
// is streamed, never held whole).
//
// Log lines name objects by their label only, never by URL:
//   info  "[Shuttle] retrying <label> (attempt <n>)"
//   warn  "[Shuttle] <label> presign rejected; refreshing URL"
//
// Runs on the caller's coroutine; opening and reading a file body uses |pool|.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/base/async/blocking_pool.h"
#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/cloud/http_client.h"
#include "core/sync/shuttle/presigned_retry.h"

namespace tarnbeck::shuttle {

// A body every attempt can send again from its start.
struct PutBody {
  std::variant<std::shared_ptr<const Bytes>, std::filesystem::path> source;
  std::uint64_t size = 0;
};

struct PutOptions {
  bool extended_retries = false;
  // Draws the wait for a back-off delay; by default uniformly between half and all of it.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// PUTs |body| to |url|. Errors: the last attempt's: "<label>: <status with reason>", "<label>
// re-presign failed: <error>", "open replayable Shuttle PUT body <path>: <error>", or the
// network error text ("[code:relay_unreachable] ..." or "TarnBeck transfer network error: ...").
// 403 after a refresh, 404 without extended retries, other 4xx but 408 and 429, and a missing
// body file end at once.
boost::asio::awaitable<Result<void>> put_object_with_retry(cloud::HttpClient& client,
                                                           BlockingPool& pool, std::string label,
                                                           std::string url, PutBody body,
                                                           UrlRefresh refresh, PutOptions options);

}  // namespace tarnbeck::shuttle
