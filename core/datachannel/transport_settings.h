// OVERVIEW: the transport presets both ends of the direct data channel share, and the limits
// and environment switches they are sized by.
//
// - data_channel_connection_settings / new_data_channel_endpoint: the QUIC settings of the
//   data channel (derived from the transfer tuning) and the endpoint settings that carry them
//   with the node's identity certificate, one object serving the server and the client role.
// - tune_tcp_socket: a TCP socket with 4 MiB kernel buffers, unbound.
// - max_data_frame_len / per_connection_budget: what one stream's reader accepts and holds.
// - per_connection_sender_sockets: TARNBECK_QUIC_PER_CONNECTION_SOCKETS.
// The TCP connection count of a same-LAN channel (TARNBECK_TCP_DC_CONNS) is the backend's:
// transfer::tcp_data_channel_connections.
//
// Pure functions, safe on any thread, except tune_tcp_socket, which creates a socket on the
// given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "core/base/result.h"
#include "core/config/env.h"
#include "core/config/transfer_tuning.h"
#include "core/peer/identity_key.h"
#include "quic-transport/quic_config.h"

namespace tarnbeck::datachannel {

inline constexpr std::uint64_t kDataChannelIdleTimeoutMs = 300'000;
inline constexpr std::uint64_t kDataChannelBidiStreams = 4;
inline constexpr std::uint64_t kMaxQuicReceiveWindow = 4'294'967'295;
inline constexpr int kTcpSocketBufferBytes = 4'194'304;
// The semaphore that holds a stream's budget counts at most this many permits.
inline constexpr std::uint64_t kMaxStreamBudget = 2'305'843'009'213'693'951;  // 2^61 - 1

// 300 s idle timeout, 15 s keep-alive, 4 bidirectional and no unidirectional streams, both
// receive windows min(recv_window, 2^32 - 1), send window = send_window, the congestion
// controller of |tuning|, MTU discovery up to 1452 bytes.
std::shared_ptr<const quic::ConnectionSettings> data_channel_connection_settings(
    const config::TransferTuning& tuning);

// Endpoint settings presenting the certificate of |identity| (both roles, client certificate
// required) with data_channel_connection_settings(tuning).
// Errors: "TLS client config: {}" when the certificate cannot be made.
Result<std::shared_ptr<const quic::EndpointSettings>> new_data_channel_endpoint(
    const p2p::Ed25519KeyPair& identity, const config::TransferTuning& tuning);

// A new TCP socket of |address|'s family with 4 MiB send and receive buffers, not bound or
// connected. A buffer the system will not set is logged at debug level and ignored.
// Errors: the socket-creation error (kIo).
Result<boost::asio::ip::tcp::socket> tune_tcp_socket(boost::asio::any_io_executor ex,
                                                     const boost::asio::ip::tcp::endpoint& address);

// The largest frame payload a stream reader takes for chunks of |chunk_size|: chunk_size +
// 65,536 below 128 MiB, else 134,283,264.
std::uint32_t max_data_frame_len(std::uint32_t chunk_size);

// The bytes one stream may hold in flight: |inflight_budget| divided by |connection_count| (0
// counts as 1), raised to at least |max_frame_len| (so the largest frame can run alone), capped
// at kMaxStreamBudget.
std::uint64_t per_connection_budget(std::uint64_t inflight_budget, std::uint32_t connection_count,
                                    std::uint32_t max_frame_len);

// False exactly when TARNBECK_QUIC_PER_CONNECTION_SOCKETS is "0": the sender then shares one
// socket between its QUIC connections.
bool per_connection_sender_sockets(const config::EnvLookup& env);

}  // namespace tarnbeck::datachannel
