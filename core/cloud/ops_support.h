// Internal helpers of the operation files (*_ops.cc): one request through the pipeline, the
// envelope or the envelope with its status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/api_client.h"

namespace tarnbeck::cloud::detail {

inline std::optional<std::string> copy(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Path parameters are string views (a literal or a named string of the caller): a std::string
// temporary passed to a coroutine inside co_await is mishandled by g++ 12.
template <class T, class Body>
ApiCall<T> send_body(const ApiClient& client, HttpMethod method, std::string_view path,
                     const Body& body) {
  auto reply = co_await client.request<T>(method, std::string(path), body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->response);
}

template <class T>
ApiCall<T> send_empty(const ApiClient& client, HttpMethod method, std::string_view path) {
  auto reply = co_await client.request<T>(method, std::string(path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->response);
}

template <class T, class Body>
ApiCallWithStatus<T> send_body_with_status(const ApiClient& client, HttpMethod method,
                                           std::string_view path, const Body& body) {
  co_return co_await client.request<T>(method, std::string(path), body);
}

template <class T>
ApiCallWithStatus<T> send_empty_with_status(const ApiClient& client, HttpMethod method,
                                            std::string_view path) {
  co_return co_await client.request<T>(method, std::string(path));
}

}  // namespace tarnbeck::cloud::detail
