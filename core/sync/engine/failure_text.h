// OVERVIEW: the texts that sync failures carry into run results, the activity view and the
// cloud.
//
// Run results are sorted by phrases (failure_class.h), but our errors come from libcurl, Asio
// and our own code, whose wording differs. sync_failure_text puts the phrase of the failure's
// meaning in front of the error's own text when the text lacks it (a refused connection gets
// "connection refused", a time-out "request timed out", a reset "connection reset", ...), so a
// network failure is always classified as one; a cancellation on this endpoint becomes
// "sync run cancelled on this endpoint", which names no network failure, so it never reads as a
// failure of the peer or the cloud.
//
// Every text made here goes through redact_failure_text: no URL keeps its query, and tokens,
// signatures and keys are masked (core/base/redact.h).
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/cloud/http_client.h"

namespace tarnbeck::sync {

inline constexpr std::string_view kLocalCancelText = "sync run cancelled on this endpoint";
inline constexpr std::size_t kReportedFailureMaxChars = 1024;

// True for an error that stands for work stopped on this endpoint (cancelled or aborted).
bool is_local_cancellation(const Error& error);

// The run-result text of |error|: the error's text with its cause's text, led by the phrase of
// its meaning when the text does not hold it already; kLocalCancelText for a local
// cancellation. Redacted.
std::string sync_failure_text(const Error& error);
// The same for a failed HTTP exchange (the cloud API, presigned transfers).
std::string sync_failure_text(const cloud::HttpError& error);

// Every word that holds "://" and "?" keeps its text up to and including the first "?",
// followed by "<redacted>"; then the secrets redact_secrets recognises are masked.
std::string redact_failure_text(std::string_view text);

// The failure text of a failed sync or apply run as reported to the cloud:
// "[code:sync_apply_failed] {}" when the error's own (outermost) message begins with "apply ",
// else "[code:sync_failed] {}", with the text of sync_failure_text; cut to 1024 characters, the
// last being "…".
std::string report_sync_failure(const Error& error);

// |text| cut to |max_chars| Unicode characters, the last of them "…", when it is longer.
std::string truncate_chars(std::string text, std::size_t max_chars);

}  // namespace tarnbeck::sync
