// OVERVIEW: the daemon loop's connect-exchange arm: the "connect-request" and
// "connect-response" messages that the cloud task handler forwards go to the NAT coordinator,
// which checks their sender before any session, dial or punch. Other events are ignored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/nat/nat_coordinator.h"
#include "core/signaling/event.h"

namespace tarnbeck::agent {

boost::asio::awaitable<void> handle_connect_message(nat::NatCoordinator& coordinator,
                                                    signaling::SignalingEvent message);

}  // namespace tarnbeck::agent
