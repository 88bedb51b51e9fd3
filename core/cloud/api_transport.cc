/*
 * Builds the HTTP clients of the cloud API, replaces one when its generation has failed, names
 * transport failures and rations the warnings about them. The constructor and recycle() take the
 * same path, build_or_die() over build_http_client(), so a replacement has the time-outs of the
 * client before it. The client and its generation change together under client_mu_; the warning
 * state has a mutex of its own, so a decision on a warning does not wait for a rebuild.
 */
#include "core/cloud/api_transport.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/base/version.h"

namespace tarnbeck::cloud {
namespace {

// The words are lower case because the text is lowered before the search; "Peer sent no
// Certificates" matches through "certificate".
bool mentions_tls(std::string_view text) {
  static constexpr std::string_view kWords[] = {"tls",          "certificate",
                                                "handshake",    "received corrupt message",
                                                "invalid peer", "peer sent no certificates"};
  std::string lower = ascii_lower(text);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::shared_ptr<HttpClient> build_or_die(std::chrono::seconds connect, std::chrono::seconds total) {
  auto client = build_http_client(connect, total);
  if (!client) {
    EP_LOG_ERROR(kTransportLogTarget, "HTTP client with time-outs should always build: {}",
                 client.error().to_string());
    // abort() runs no destructors or exit handlers, so the error line is flushed first or it could
    // be lost.
    flush_log();
    std::abort();
  }
  return std::move(*client);
}

}  // namespace

std::string_view client_kind_name(ApiClientKind kind) {
  return kind == ApiClientKind::kHeartbeat ? "Heartbeat" : "Control";
}

const std::string& agent_version_text() {
  static const std::string text(agent_version());
  return text;
}

const std::string& api_user_agent() {
  static const std::string text = "tarnbeck-agent/" + agent_version_text();
  return text;
}

Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds connect_timeout,
                                                      std::chrono::seconds request_timeout) {
  HttpClientOptions options;
  options.user_agent = api_user_agent();
  options.connect_timeout = connect_timeout;
  options.request_timeout = request_timeout;
  options.idle_timeout = std::chrono::seconds(30);
  options.max_idle_connections = 1;
  options.ca_file = ca_file_from_environment().value_or(std::string());
  return HttpClient::create(std::move(options));
}

// The TLS wording is looked for before the kind, in the message and then in each cause, since a
// failed handshake may arrive as kConnect or kOther.
std::optional<std::string_view> classify_transport_error(const HttpError& error) {
  if (mentions_tls(error.message)) return "tls";
  for (const auto& cause : error.causes) {
    if (mentions_tls(cause)) return "tls";
  }
  switch (error.kind) {
    case HttpErrorKind::kConnect:
      return "connect";
    case HttpErrorKind::kTimeout:
      return error.in_body ? std::string_view("body_timeout") : std::string_view("timeout");
    case HttpErrorKind::kRequest:
      return "request";
    case HttpErrorKind::kBody:
      return "body";
    default:
      return std::nullopt;
  }
}

ApiTransport::ApiTransport(ApiClientKind kind, std::chrono::seconds connect_timeout,
                           std::chrono::seconds request_timeout)
    : kind_(kind),
      connect_timeout_(connect_timeout),
      request_timeout_(request_timeout),
      created_at_(std::chrono::steady_clock::now()),
      client_(build_or_die(connect_timeout, request_timeout)) {}

ApiTransport::Current ApiTransport::current() const {
  // Both fields are copied under one lock. Read apart, an old client could be paired with a new
  // generation, and its failure would then replace a good client.
  std::shared_lock lock(client_mu_);
  return Current{client_, generation_};
}

bool ApiTransport::recycle(std::uint64_t failed_generation) {
  std::shared_ptr<HttpClient> old;  // released after the lock
  std::uint64_t next;
  {
    std::unique_lock lock(client_mu_);
    // Of ten callers that failed on generation 3, the first moves it to 4 and the others leave
    // here.
    if (generation_ != failed_generation) return false;
    next = failed_generation == std::numeric_limits<std::uint64_t>::max() ? failed_generation
                                                                          : failed_generation + 1;
    old = std::exchange(client_, build_or_die(connect_timeout_, request_timeout_));
    generation_ = next;
    EP_LOG_INFO(kTransportLogTarget, "recycled API HTTP transport client_kind={} generation={}",
                client_kind_name(kind_), next);
  }
  return true;
}

ApiTransport::WarningPermit ApiTransport::allow_failure_warning() {
  return allow_failure_warning_at(std::chrono::steady_clock::now() - created_at_);
}

ApiTransport::WarningPermit ApiTransport::allow_failure_warning_at(
    std::chrono::nanoseconds elapsed) {
  std::lock_guard lock(warning_mu_);
  // The first test keeps a reading older than the last warning from passing. After a warning at 12
  // s, 5 s is held back and 22 s passes.
  if (!last_warning_at_ ||
      (elapsed >= *last_warning_at_ && elapsed - *last_warning_at_ >= std::chrono::seconds(10))) {
    last_warning_at_ = elapsed;
    // Hands over the count and restarts it at 0, so each held-back warning is reported once.
    return WarningPermit{true, std::exchange(suppressed_warnings_, 0)};
  }
  if (suppressed_warnings_ != std::numeric_limits<std::uint64_t>::max()) ++suppressed_warnings_;
  return WarningPermit{false, 0};
}

}  // namespace tarnbeck::cloud
