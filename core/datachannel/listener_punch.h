// OVERVIEW: the receiver's punch toward a sender's data-channel address.
//
// Before it answers an offer, the receiver sends traffic from its data-channel listener's UDP
// socket toward each address the sender announced, so that its own NAT holds a mapping toward
// the sender when the sender's connections arrive. The traffic is an ordinary QUIC connection
// attempt from the listener's endpoint (server name as every data-channel dial); its outcome is
// dropped, and a connection that does come up is closed at once.
//
//   spawn_detached(ex, punch_from_listener(listener.endpoint, sender, kSenderPunchLimit), "...");
//
// Threading: the attempt runs on the endpoint's strand; the caller resumes on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

namespace tarnbeck::quic {
class QuicEndpoint;
}

namespace tarnbeck::datachannel {

// How long one punch keeps trying.
inline constexpr std::chrono::seconds kSenderPunchLimit{3};

// Starts a QUIC connection attempt from |endpoint| to |remote| and waits at most |limit| for it
// to end. Never fails visibly: an attempt that cannot start is logged at debug level
// "[Receiver] Punch error to {}: {}".
boost::asio::awaitable<void> punch_from_listener(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                                 boost::asio::ip::udp::endpoint remote,
                                                 std::chrono::milliseconds limit);

}  // namespace tarnbeck::datachannel
