/*
 * Asks for both manifest URLs once, then runs rounds over them: each GET is sorted into found, not
 * ready, transport error or fatal, and the loop picks its next step from that. Found or fatal ends
 * the fetch at once, a transport error leads to the retry pause, and two "not ready" answers lead
 * to the availability wait. The poller and the wait state are made before the loop, so what they
 * hold carries over from round to round.
 */
#include "core/objectstore/manifest_fetch.h"

#include <fmt/format.h>

#include <variant>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/base/utf8.h"
#include "core/cloud/api_response.h"
#include "core/objectstore/chunk_attempts.h"
#include "core/objectstore/decimal.h"
#include "core/objectstore/download_presign.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

namespace {

struct Found {
  std::string text;
};
// The object may still appear: the loop waits and asks again.
struct NotReady {};
struct TransportError {
  std::string text;
};
// An answer that ends the whole fetch, even when the other URL has not been tried in this round.
struct Fatal {
  std::string text;
};
using ManifestOutcome = std::variant<Found, NotReady, TransportError, Fatal>;

// Takes the client and the URL by value, so the coroutine frame owns both while the request is
// under way.
asio::awaitable<ManifestOutcome> get_manifest_once(std::shared_ptr<cloud::HttpClient> client,
                                                   std::string url) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = std::move(url);
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    std::string text = transfer::relay_unreachable_error(outcome.error()).text;
    EP_LOG_DEBUG(kLogTarget, "[R2Folder] Manifest GET transport error, retrying: {}",
                 redact_secrets(text));
    co_return TransportError{std::move(text)};
  }
  const std::uint16_t s = outcome->status;
  // A 403 counts as "not there yet", just like a 404, so the loop goes on to the other URL; a 400
  // falls through to the fatal case below.
  if (s == 403 || s == 404 || s == 429 || (s >= 500 && s <= 599)) {
    EP_LOG_DEBUG(kLogTarget, "[R2Folder] Manifest GET returned {}, retrying",
                 cloud::status_with_standard_reason(s));
    co_return NotReady{};
  }
  if (s < 200 || s > 299) {
    co_return Fatal{"Manifest download returned " + cloud::status_with_standard_reason(s)};
  }
  // A missing or unparsable length is no error here, since the size of the received body is
  // checked next. Exactly kMaxManifestBytes still passes both checks.
  if (const std::string* len = cloud::find_header(outcome->headers, "Content-Length")) {
    auto n = parse_plus_decimal_u64(*len);
    if (n && *n > kMaxManifestBytes) {
      co_return Fatal{
          fmt::format("Bundle manifest is {} bytes, over the maximum {}", *n, kMaxManifestBytes)};
    }
  }
  if (outcome->body.size() > kMaxManifestBytes) {
    co_return Fatal{fmt::format("Bundle manifest is {} bytes, over the maximum {}",
                                outcome->body.size(), kMaxManifestBytes)};
  }
  if (!is_valid_utf8(outcome->body)) {
    co_return Fatal{"Manifest is not valid UTF-8: invalid byte sequence"};
  }
  co_return Found{std::move(outcome->body)};
}

}  // namespace

asio::awaitable<Expected<std::optional<std::string>, std::string>> fetch_transfer_manifest(
    const R2ReceiveContext& ctx, std::string transfer_id, bool absence_allowed) {
  auto urls = co_await presign_manifest_urls(ctx.api, transfer_id);
  if (!urls) co_return std::unexpected(std::move(urls).error());
  const std::string early = std::move(urls->early);
  const std::string final_url = std::move(urls->final_manifest);
  auto poller = std::make_shared<SenderStatePoller>(ctx.api, transfer_id, *ctx.timing.clock);
  ChunkWaitState wait = new_manifest_wait_state(poller, ctx.timing, ctx.env);
  for (;;) {
    std::optional<std::string> transport;
    ManifestOutcome first = co_await get_manifest_once(ctx.http, early);
    if (auto* f = std::get_if<Found>(&first)) co_return std::move(f->text);
    if (auto* f = std::get_if<Fatal>(&first)) co_return std::unexpected(std::move(f->text));
    if (auto* t = std::get_if<TransportError>(&first)) transport = t->text;
    ManifestOutcome second = co_await get_manifest_once(ctx.http, final_url);
    if (auto* f = std::get_if<Found>(&second)) co_return std::move(f->text);
    if (auto* f = std::get_if<Fatal>(&second)) co_return std::unexpected(std::move(f->text));
    // When both GETs fail in transport, the text of the early URL's error is the one kept.
    if (auto* t = std::get_if<TransportError>(&second); t && !transport) transport = t->text;
    // One transport error is enough to end the round here: that URL's state is unknown, so the
    // sender is not asked whether it finished without a manifest.
    if (transport) {
      auto again = co_await pause_after_retryable_error(wait, *transport);
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }
    // Both URLs answered, which ends the run of consecutive errors.
    wait.consecutive_request_errors = 0;
    if (absence_allowed) {
      SenderStateSnapshot poll = co_await poller->poll_sender_state();
      ManifestWaitStatus st = manifest_wait_status(poll.status);
      // A reported failure outranks a finished sender, so it is never returned as a mere absence.
      if (st.failure) co_return std::unexpected(std::move(*st.failure));
      if (st.sender_finished) co_return std::optional<std::string>();
    }
    EP_LOG_DEBUG(kLogTarget, "[R2Folder] Manifest not ready, retrying...");
    auto again = co_await wait_while_not_available(wait);
    if (again) continue;
    // The wait has given up, but the sender may have finished or failed in the meantime; either
    // result replaces the wait's own error.
    if (absence_allowed) {
      SenderStateSnapshot poll = co_await poller->poll_sender_state();
      ManifestWaitStatus st = manifest_wait_status(poll.status);
      if (st.failure) co_return std::unexpected(std::move(*st.failure));
      if (st.sender_finished) co_return std::optional<std::string>();
    }
    co_return std::unexpected(std::move(again).error());
  }
}

}  // namespace tarnbeck::objectstore
