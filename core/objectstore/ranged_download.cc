/*
 * Downloads byte ranges over HTTP and accepts a stripe only when its status, Content-Range and
 * length all agree with the request. stripe_ranges cuts a span into ranges, and
 * fetch_striped_range fetches one of them by repeating stripe_attempt, which marks each failure as
 * retryable or final. Range ends are inclusive, as in the HTTP headers; only the span given to
 * stripe_ranges has an exclusive end.
 */
#include "core/objectstore/ranged_download.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_response.h"
#include "core/objectstore/decimal.h"
#include "core/objectstore/log_target.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

// Allows one second per started 32768 bytes, but at least 120: 8388608 bytes get 256 s. Rounding
// up by the remainder avoids an addition to |bytes| that could overflow near the top of the range.
std::chrono::seconds r2_download_timeout(std::uint64_t bytes) {
  const std::uint64_t secs = bytes / 32768 + (bytes % 32768 != 0 ? 1 : 0);
  return std::chrono::seconds(std::max<std::uint64_t>(120, secs));
}

// Reads "bytes 0-99/1000" as {0, 99, 1000}. All three numbers are required, so the forms with "*"
// for the range or the total are errors.
Expected<ContentRange, std::string> parse_content_range(const cloud::HeaderList& headers) {
  const std::string* header = cloud::find_header(headers, "Content-Range");
  auto visible = [](const std::string& v) {
    for (unsigned char c : v) {
      // A value with control or non-ASCII bytes is treated as a missing header, so the error texts
      // below quote only printable characters and tabs.
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
  };
  if (header == nullptr || !visible(*header)) {
    return std::unexpected(std::string("R2 range response missing Content-Range"));
  }
  const std::string& value = *header;
  std::string_view v(value);
  if (!v.starts_with("bytes ")) {
    return std::unexpected(fmt::format("Invalid R2 Content-Range unit: {}", value));
  }
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid R2 Content-Range: {}", value));
  }
  std::string_view range = v.substr(0, slash);
  std::string_view total = v.substr(slash + 1);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid R2 Content-Range: {}", value));
  }
  auto start = parse_plus_decimal_u64(range.substr(0, dash));
  if (!start) return std::unexpected(fmt::format("Invalid R2 Content-Range start: {}", value));
  auto end = parse_plus_decimal_u64(range.substr(dash + 1));
  if (!end) return std::unexpected(fmt::format("Invalid R2 Content-Range end: {}", value));
  auto size = parse_plus_decimal_u64(total);
  if (!size) return std::unexpected(fmt::format("Invalid R2 Content-Range total: {}", value));
  // The end is inclusive and so must stay below the total; a total of 0 can never pass.
  if (!(*start <= *end && *end < *size)) {
    return std::unexpected(fmt::format("Invalid R2 Content-Range geometry: {}", value));
  }
  return ContentRange{*start, *end, *size};
}

// Compares the start alone; the end and the total only have to pass the parser's own checks.
Expected<void, std::string> check_range_start(const cloud::HeaderList& headers,
                                              std::uint64_t expected_start) {
  auto range = parse_content_range(headers);
  if (!range) return std::unexpected(std::move(range).error());
  if (range->start != expected_start) {
    return std::unexpected(
        fmt::format("R2 range response started at {}, expected {}", range->start, expected_start));
  }
  return {};
}

// Cuts [start, end) into inclusive pairs: 0, 10 and stripe 4 give 0-3, 4-7 and 8-9. A stripe of 0
// would never advance, so it yields an empty list, as an empty span does.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stripe_ranges(std::uint64_t start,
                                                                   std::uint64_t end,
                                                                   std::uint64_t stripe) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (start >= end || stripe == 0) return out;
  for (std::uint64_t b = start; b < end;) {
    // Compares lengths rather than computing b + stripe first, which could overflow. With b = 8 in
    // a span ending at 10, 3 > 1 holds and the last pair ends at 9.
    const std::uint64_t last = stripe - 1 > end - 1 - b ? end - 1 : b + stripe - 1;
    out.emplace_back(b, last);
    b = last + 1;
  }
  return out;
}

Expected<std::shared_ptr<cloud::HttpClient>, std::string> fresh_r2_client() {
  cloud::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(120);
  options.tcp_nodelay = true;
  options.http1_only = true;
  // Keeps no connection for reuse once its request is done.
  options.max_idle_connections = 0;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  auto client = cloud::HttpClient::create(std::move(options));
  if (!client) {
    return std::unexpected("Failed to build fresh R2 receiver client: " +
                           client.error().to_string());
  }
  return std::move(*client);
}

namespace {

struct StripeFailure {
  std::string text;
  bool retryable = false;
};

bool retryable_status_ranged_download(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Holds the request by reference, so the caller must keep it alive until the attempt ends;
// fetch_striped_range has it in its own frame.
asio::awaitable<Expected<std::string, StripeFailure>> stripe_attempt(const StripeRequest& r) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = r.url;
  request.headers = {{"Range", fmt::format("bytes={}-{}", r.start, r.end)},
                     {"Connection", "close"}};
  request.timeout = r.timeout;
  request.fresh_connection = true;
  // A stripe never holds more than its own length (plus the last piece read): the body of an
  // answer other than 206 is not needed, and a longer one is refused as it arrives.
  const std::uint64_t want = r.end - r.start + 1;
  // Shared with the watch callbacks, which hold their own references and so never point into this
  // frame. 0 means that the callback has stored nothing.
  auto status = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto overran = std::make_shared<std::atomic<std::uint64_t>>(0);
  request.head_watch = [status](std::uint16_t code, const cloud::HeaderList&) {
    status->store(code);
    // Goes on even for a wrong status, which is recorded here; body_watch then stops at the first
    // piece of the body.
    return true;
  };
  request.body_watch = [want, status, overran](std::uint64_t received) {
    if (status->load() != 206) return false;
    if (received <= want) return true;
    overran->store(received);
    return false;
  };
  cloud::HttpOutcome outcome = co_await r.client->send(std::move(request));
  // The two recorded values are looked at before |outcome|: a transfer stopped by body_watch could
  // otherwise pass for a transport error and be retried, though a 403 or an overlong body is
  // final.
  if (const std::uint16_t code = status->load(); code != 0 && code != 206) {
    co_return std::unexpected(
        StripeFailure{fmt::format("R2 striped range returned {}, expected 206",
                                  cloud::status_with_standard_reason(code)),
                      retryable_status_ranged_download(code)});
  }
  if (const std::uint64_t got = overran->load(); got != 0) {
    co_return std::unexpected(StripeFailure{
        fmt::format("R2 striped range length mismatch: got {}, expected {}", got, want), false});
  }
  if (!outcome) {
    co_return std::unexpected(
        StripeFailure{transfer::relay_unreachable_error(outcome.error()).text, true});
  }
  const cloud::HttpResponse& response = *outcome;
  if (response.status != 206) {  // an answer the head watch did not see
    co_return std::unexpected(
        StripeFailure{fmt::format("R2 striped range returned {}, expected 206",
                                  cloud::status_with_standard_reason(response.status)),
                      retryable_status_ranged_download(response.status)});
  }
  auto range = parse_content_range(response.headers);
  if (!range) co_return std::unexpected(StripeFailure{std::move(range).error(), false});
  // The total must match as well: a different one means that the object does not have the size the
  // caller planned its stripes for.
  if (range->start != r.start || range->end != r.end || range->total != r.total) {
    co_return std::unexpected(StripeFailure{
        fmt::format("R2 striped Content-Range mismatch: got {}-{}/{}, expected {}-{}/{}",
                    range->start, range->end, range->total, r.start, r.end, r.total),
        false});
  }
  // Catches a body that ended short, which body_watch lets through because it only refuses excess
  // bytes.
  if (response.body.size() != want) {
    co_return std::unexpected(
        StripeFailure{fmt::format("R2 striped range length mismatch: got {}, expected {}",
                                  response.body.size(), want),
                      false});
  }
  co_return std::move(outcome->body);
}

}  // namespace

asio::awaitable<Expected<std::string, std::string>> fetch_striped_range(StripeRequest request,
                                                                        ReceiveTiming timing) {
  for (int attempt = 1;; ++attempt) {
    auto got = co_await stripe_attempt(request);
    if (got) co_return std::move(*got);
    StripeFailure failure = std::move(got).error();
    if (!failure.retryable) co_return std::unexpected(std::move(failure.text));
    // Tested before the pause, so the last failure returns without a further delay; only that
    // failure's text is reported.
    if (attempt >= kStripeAttempts) {
      co_return std::unexpected(fmt::format("R2 striped range {}-{} failed after {} attempts: {}",
                                            request.start, request.end, kStripeAttempts,
                                            failure.text));
    }
    EP_LOG_DEBUG(kLogTarget, "[R2Receiver] Stripe {}-{} retryable error ({}/{}), retrying: {}",
                 request.start, request.end, attempt, kStripeAttempts,
                 redact_secrets(failure.text));
    // The pause grows with the attempt number: 100 ms after the first failure, 200 ms after the
    // second.
    co_await timing.sleep(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace tarnbeck::objectstore
