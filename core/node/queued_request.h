// One request to a peer through the node's command queue: the request goes to the run loop as a
// SendRequest command, and the caller waits for the single answer. TarnNode's send_*_request
// methods and CommandTransport are thin names over it. Include it only where a request is sent
// (it holds a coroutine body).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/node/node_command.h"

namespace tarnbeck::p2p {

// Queues |request| for |peer| and returns the peer's response or the outbound failure the run
// loop answers with. Errors (kUnavailable): |queue_closed| when the run loop no longer takes
// commands, |no_answer| when it stopped before answering. Both texts must outlive the wait.
template <class Codec>
boost::asio::awaitable<Result<typename Codec::Response>> queue_request(
    std::shared_ptr<CommandQueue> commands, PeerId peer, typename Codec::Request request,
    std::string_view queue_closed, std::string_view no_answer) {
  auto [tx, rx] = make_reply<typename Codec::Response>();
  NodeCommand command{SendRequest<Codec>{std::move(peer), std::move(request), std::move(tx)}};
  auto [ec] = co_await commands->async_send(std::move(command),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Error(Errc::kUnavailable, std::string(queue_closed));
  auto answer = co_await rx.receive();
  if (!answer) co_return Error(Errc::kUnavailable, std::string(no_answer));
  co_return std::move(*answer);
}

}  // namespace tarnbeck::p2p
