// OVERVIEW: ApiTransport, the shared and recyclable connection pool of the cloud API client.
//
// A transport holds the current HttpClient (core/cloud/http_client.h) and its generation. A
// request takes a copy of both with current(); when it fails at the transport level it asks
// recycle() with the generation it used, and only the first of many requests that failed on the
// same generation rebuilds the pool. A replaced HttpClient lives on until the last request that
// took it ends. allow_failure_warning() lets at most one transport-failure warning through per
// 10 seconds and counts the ones held back.
//
// Client kinds and their time-outs (connect, whole request); idle connections close after 30 s
// and at most one idle connection is kept:
//   Control    "Control"    15 s  60 s
//   Heartbeat  "Heartbeat"  10 s  15 s
//
// Log lines (target "tarnbeck_core::api::transport"): info "recycled API HTTP transport
// client_kind=<kind> generation=<new generation>".
//
// Thread-safe: every member may be called from any thread at once. No lock is held while a
// request is on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/cloud/http_client.h"

namespace tarnbeck::cloud {

inline constexpr char kTransportLogTarget[] = "tarnbeck_core::api::transport";

enum class ApiClientKind : std::uint8_t { kControl, kHeartbeat };

// "Control" or "Heartbeat".
std::string_view client_kind_name(ApiClientKind kind);

// "tarnbeck-agent/" followed by the agent version text: the release version and the build time
// stamp (year, month, day, hour, minute), four dot-separated numbers.
const std::string& api_user_agent();
const std::string& agent_version_text();

// The HTTP client of an API transport: the user agent above, the two time-outs, idle
// connections closed after 30 s, at most one kept, trusted roots from the system or from the
// file named by SSL_CERT_FILE (read afresh at every build).
// Errors: kInternal when the HTTP library cannot be initialised.
Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds connect_timeout,
                                                      std::chrono::seconds request_timeout);

// The short name of a transport failure: "tls", "connect", "body_timeout", "timeout",
// "request" or "body"; none when the failure is not a transport failure (a request that could
// not be built, a redirect, decoding, cancellation).
std::optional<std::string_view> classify_transport_error(const HttpError& error);

class ApiTransport {
 public:
  struct Current {
    std::shared_ptr<HttpClient> client;
    std::uint64_t generation = 0;
  };
  struct WarningPermit {
    bool allowed = false;
    std::uint64_t suppressed = 0;  // meaningful only when allowed
  };

  // Builds the first HTTP client (generation 0). A client that cannot be built is a fatal
  // error of the program (the settings are fixed and always valid).
  ApiTransport(ApiClientKind kind, std::chrono::seconds connect_timeout,
               std::chrono::seconds request_timeout);

  ApiClientKind kind() const { return kind_; }
  std::chrono::seconds connect_timeout() const { return connect_timeout_; }
  std::chrono::seconds request_timeout() const { return request_timeout_; }

  Current current() const;
  std::uint64_t generation() const { return current().generation; }

  // Rebuilds the HTTP client when |failed_generation| is still the current generation; true
  // when it rebuilt. The generation saturates at 2^64 - 1.
  bool recycle(std::uint64_t failed_generation);

  // Whether a transport failure may be logged as a warning now (at most once per 10 s), and the
  // number of warnings held back since the last one let through.
  WarningPermit allow_failure_warning();
  // The same decision at |elapsed| since the transport was made (for tests).
  WarningPermit allow_failure_warning_at(std::chrono::nanoseconds elapsed);

 private:
  const ApiClientKind kind_;
  const std::chrono::seconds connect_timeout_;
  const std::chrono::seconds request_timeout_;
  const std::chrono::steady_clock::time_point created_at_;

  mutable std::shared_mutex client_mu_;
  std::shared_ptr<HttpClient> client_;
  std::uint64_t generation_ = 0;

  std::mutex warning_mu_;
  std::uint64_t suppressed_warnings_ = 0;
  std::optional<std::chrono::nanoseconds> last_warning_at_;
};

}  // namespace tarnbeck::cloud
