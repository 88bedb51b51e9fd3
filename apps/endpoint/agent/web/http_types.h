// OVERVIEW: the vocabulary of the agent's local HTTP server (Boost.Beast): one request with its
// context, one answer, a service that turns the first into the second, and a layer that wraps a
// service.
//
// A Service is an ordinary (non-coroutine) callable that returns the awaitable of a coroutine;
// it receives the context by reference, and the server keeps the context alive until the
// awaitable completes. Services and layers are immutable once built and are shared by every
// request; state they need lives behind shared handles with their own locking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::agent::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Who holds the other end of the connection, as the server learnt it once when it accepted it.
enum class PeerAccount : std::uint8_t {
  // A connection from another machine (its far end is not on this machine): no account can be
  // known.
  kRemote,
  // A connection from this machine (any of its addresses) of an account the server admits
  // (local_accounts.h).
  kAdmitted,
  // A connection from this machine of any other account, or one whose account could not be
  // learnt.
  kOther,
};

struct RequestContext {
  Request request;
  boost::asio::ip::tcp::endpoint peer;
  PeerAccount account = PeerAccount::kOther;
  // The uid of the peer's socket on a connection from this machine, when known.
  std::optional<std::uint32_t> peer_uid;
  // The address and port of this machine that the connection reached.
  boost::asio::ip::tcp::endpoint local;
  // True when the body went past the server's body limit; the body is then empty and the
  // connection closes after the answer.
  bool body_too_large = false;
  // Path captures of the matched route (":id" -> "abc").
  std::map<std::string, std::string> params;

  // The request path without the query.
  std::string_view path() const;
  // The query string after "?", empty when there is none.
  std::string_view query() const;
  // The first value of header |name|, or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

using Service = std::function<boost::asio::awaitable<Response>(RequestContext&)>;
using Layer = std::function<Service(Service inner)>;

// A Response with |status| and the request's HTTP version; no body.
Response make_response(http::status status, unsigned version = 11);

// Answers with a fixed response (ignoring the request): a coroutine that returns |response|.
boost::asio::awaitable<Response> ready_response(Response response);

}  // namespace tarnbeck::agent::web
