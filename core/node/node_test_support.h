// OVERVIEW: what tests of two real nodes over loopback share: a node configuration listening on
// a loopback TCP port (no QUIC), pairing two started nodes and connecting one to the other, and
// stopping both.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/node/tarn_node.h"

namespace tarnbeck::p2p::testsupport {

// Listens on 127.0.0.1, an ephemeral TCP port; QUIC off; default NAT settings.
NodeConfig loopback_config();

// Lets each node admit the other, dials |to| from |from| at |to|'s listen addresses and waits (up
// to about five seconds) until both see the connection. Test expectations report a failure.
boost::asio::awaitable<void> pair_and_connect(TarnNode& from, TarnNode& to);

// Shuts both nodes down and waits until their loops have ended.
boost::asio::awaitable<void> stop_both(TarnNode& a, TarnNode& b);

}  // namespace tarnbeck::p2p::testsupport
