// OVERVIEW: one object GET of the shuttle receiver with its retry discipline, shared by the
// manifest, chunk and micro-pack downloads: transient failures are repeated after jittered
// delays (250 ms, 750 ms, 2 s; with extended retries also 5 s, 10 s, 20 s, and a 404 counts as
// transient), an HTTP 403 gets one fresh presigned URL from the caller's refresh operation and
// is sent again within the same attempt, a 403 after that refresh is final.
//
// Log lines name objects by their label only, never by URL:
//   info  "[Shuttle] retrying <label> (attempt <n>)"
//   warn  "[Shuttle] <label> presign rejected; refreshing URL"
// Runs on the caller's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/sync/shuttle/object_upload.h"

namespace tarnbeck::shuttle {

// The HTTP client of shuttle object transfers, shared in its settings by the sender and the
// receiver: 15 s to connect, 300 s for a whole request (a request's own time limit takes
// precedence), idle connections kept for 90 s, and HTTP/1.1 only unless
// TARNBECK_SYNC_HTTP1_ONLY says otherwise (sync_http1_only).
cloud::HttpClientOptions shuttle_object_client_options(const config::EnvLookup& env);
// Errors: the client library's (kInternal).
Result<std::shared_ptr<cloud::HttpClient>> shuttle_object_client(const config::EnvLookup& env);

struct GetOptions {
  bool extended_retries = false;
  std::optional<std::chrono::seconds> timeout;
  // A success body longer than this is refused (permanent): "<label>: body exceeds <n> bytes".
  // A body cut short (a dropped connection) is a transient network failure like any other. An
  // error answer is judged by its status alone, whatever the length of its document.
  std::optional<std::uint64_t> max_body;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// GETs |url| and returns the body. Errors: the last attempt's: "<label>: <status with
// reason>", "<label> re-presign failed: <error>", or the network text ("[code:relay_
// unreachable] ..." or "TarnBeck transfer network error: ..."), never holding a URL.
boost::asio::awaitable<Result<std::string>> get_object_with_retry(cloud::HttpClient& client,
                                                                  std::string label,
                                                                  std::string url,
                                                                  UrlRefresh refresh,
                                                                  GetOptions options);

// One presigned GET URL for |key|. Errors: "<failure prefix>: <API error>" when the call
// failed, |no_data| when the answer had none.
boost::asio::awaitable<Result<std::string>> presign_object_download(const cloud::ApiClient& api,
                                                                    std::string key,
                                                                    std::string failure_prefix,
                                                                    std::string no_data);

}  // namespace tarnbeck::shuttle
