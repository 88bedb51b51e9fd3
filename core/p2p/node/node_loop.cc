/*
 * The coroutine finishes with a kInternal error, without awaiting anything or using its two
 * arguments.
 */
#include "core/p2p/node/node_shared.h"

namespace tarnbeck::p2p {

boost::asio::awaitable<Result<TarnNode>> TarnNode::start(boost::asio::any_io_executor io,
                                                        NodeConfig config) {
  co_return Error(Errc::kInternal, "the node cannot be started yet");
}

}  // namespace tarnbeck::p2p
