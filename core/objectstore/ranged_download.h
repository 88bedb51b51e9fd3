// OVERVIEW: the pieces that make ranged reads of a chunk object safe: the time limit of a
// download, the Content-Range answer and its checks, the split of a span into stripes, the
// request that fetches one stripe with its own retries, and the separate client that recovery
// requests use.
//
// Ranges are inclusive on both ends, as in HTTP. Error texts never carry the presigned URL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/expected.h"
#include "core/cloud/http_client.h"
#include "core/objectstore/receive_timing.h"

namespace tarnbeck::objectstore {

inline constexpr std::uint64_t kStripeSize = 2097152;  // 2 MiB
inline constexpr int kStripeAttempts = 3;

// max(120 s, ceil(bytes / 32768) s).
std::chrono::seconds r2_download_timeout(std::uint64_t bytes);

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// Parses the Content-Range header of |headers|. Errors (each with the whole header value):
//   "R2 range response missing Content-Range"   absent, or a character outside tab and 0x20-0x7E
//   "Invalid R2 Content-Range unit: {}"          not "bytes "
//   "Invalid R2 Content-Range: {}"               no "/" or no "-"
//   "Invalid R2 Content-Range start|end|total: {}"  not an unsigned 64-bit decimal ("+" allowed)
//   "Invalid R2 Content-Range geometry: {}"      not start <= end < total
Expected<ContentRange, std::string> parse_content_range(const cloud::HeaderList& headers);

// parse_content_range, then "R2 range response started at {}, expected {}" when the start is
// not |expected_start|.
Expected<void, std::string> check_range_start(const cloud::HeaderList& headers,
                                              std::uint64_t expected_start);

// The inclusive ranges that cover [start, end) in pieces of |stripe| bytes; empty when
// start >= end or stripe is 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stripe_ranges(std::uint64_t start,
                                                                   std::uint64_t end,
                                                                   std::uint64_t stripe);

// A new client for recovery requests: connect limit 10 s, whole-request limit 120 s, TCP
// no-delay, HTTP/1 only, no idle connection kept. Errors: "Failed to build fresh R2 receiver
// client: {}".
Expected<std::shared_ptr<cloud::HttpClient>, std::string> fresh_r2_client();

struct StripeRequest {
  std::string url;  // presigned; never shown
  std::shared_ptr<cloud::HttpClient> client;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t total = 0;
  std::chrono::milliseconds timeout{15000};
};

// GETs one stripe (Range "bytes=s-e", Connection "close"), at most three attempts. Transport and
// body-read failures and the statuses 408, 429 and 5xx are retried after 100 ms, then 200 ms;
// every other failure is final:
//   "R2 striped range returned {}, expected 206"            (status and reason phrase)
//   "R2 striped Content-Range mismatch: got {}-{}/{}, expected {}-{}/{}"
//   "R2 striped range length mismatch: got {}, expected {}"
//   the texts of parse_content_range
// After the third retryable failure: "R2 striped range {}-{} failed after 3 attempts: {}".
boost::asio::awaitable<Expected<std::string, std::string>> fetch_striped_range(
    StripeRequest request, ReceiveTiming timing);

}  // namespace tarnbeck::objectstore
