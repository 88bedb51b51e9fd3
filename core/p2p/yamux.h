// OVERVIEW: Yamux "/yamux/1.0.0", the stream multiplexer over a secured connection.
//
// Frames have a 12-byte header (version 0, type, flags, stream id, length; big-endian). Streams
// opened by the dialling side ("client") have odd ids, the other side's even ids. Each stream
// starts with the protocol's 256 KiB window; both ends grow it at once to the configured receive
// window (16 MiB) and return credit as the application reads. Outgoing data is cut into frames of
// at most 16,384 bytes. The session answers pings, sends a keep-alive ping at an interval and
// closes the connection when one goes unanswered for a whole interval, and sends go-away when
// closed locally.
//
// Every length read from the wire is checked before anything is allocated for it: data beyond the
// stream's granted window, or a window grown past 2^32-1, ends the session as a protocol error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/peer/transport.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

struct YamuxConfig {
  std::uint32_t receive_window = 16 * 1024 * 1024;  // per stream
  std::size_t max_streams = 8192;                   // open at once per connection
  std::size_t max_frame_data = 16384;               // bytes of data per outgoing frame
  std::size_t max_accept_backlog = 256;             // inbound streams not yet accepted
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(30)};  // zero: off
};

enum class YamuxType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr std::uint16_t kYamuxSyn = 1, kYamuxAck = 2, kYamuxFin = 4, kYamuxRst = 8;

struct YamuxHeader {
  YamuxType type = YamuxType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

void encode_yamux_header(const YamuxHeader& h, std::uint8_t out[kYamuxHeaderSize]);
// Errors (kProtocol): fewer than 12 bytes, a version other than 0, an unknown type.
Result<YamuxHeader> decode_yamux_header(ByteView in);

// Starts a Yamux session over |secured| (a stream on which "/yamux/1.0.0" was negotiated) and
// returns it as a MuxedConnection. |client| is true on the dialling side. The session's loops run
// on |strand| and keep the session alive until it closes; close it when done with it.
std::shared_ptr<MuxedConnection> start_yamux(std::unique_ptr<Stream> secured, bool client,
                                             PeerId remote_peer, Multiaddr local_addr,
                                             Multiaddr remote_addr, asio::any_io_executor strand,
                                             YamuxConfig config = {});

}  // namespace tarnbeck::p2p
