// OVERVIEW: sizing of the data channel's UDP socket buffers, and the process-wide record of the
// latest outcome that the agent's status answers publish as "udpBufferOptimization".
//
// Each data-channel UDP socket (the daemon's listener socket, the senders' sockets) goes once
// through optimize_udp_buffers: it asks for 16 MiB receive and send buffers, stepping down
// through 8, 4, 2 and 1 MiB while the system refuses, reads back what the system kept, and
// records {receive, send, 16 MiB, state}: "ready" when both reach 2 MiB, else "limited".
//
// On Linux no request is refused: a request above the sysctl ceiling net.core.rmem_max
// (receive) or net.core.wmem_max (send) is cut to it, so the first step is always taken and the
// read-back (the kept size, see platform/socket_buffers.h) says what the ceiling allowed. A
// smaller step could not get more, so the ladder ends at the first accepted size; raising the
// sysctl is what turns "limited" into "ready".
//
// Threading: sizings and status reads may overlap from any thread; the record's lock is held
// only to copy or replace it.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.h"
#include "core/datachannel/udp_buffer_status.h"
#include "platform/socket_buffers.h"

namespace tarnbeck::datachannel {

// The socket operations the sizing uses (a fake in tests).
class UdpBufferControl {
 public:
  virtual ~UdpBufferControl() = default;
  virtual std::error_code request(platform::SocketBufferKind kind, std::uint64_t bytes) = 0;
  virtual Result<std::uint64_t> kept(platform::SocketBufferKind kind) = 0;
};

// Holds the latest status; empty until the first sizing.
class UdpBufferStatusSlot {
 public:
  void store(const UdpBufferOptimizationStatus& status);
  std::optional<UdpBufferOptimizationStatus> load() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<UdpBufferOptimizationStatus> status_;
};

// The process's slot.
UdpBufferStatusSlot& process_udp_buffer_slot();

// Runs the ladder for both buffers through |control|, stores the outcome in |slot| and logs one
// line: info "[DataChannel] {label} UDP buffers: recv={}KiB send={}KiB (requested 16MiB)" when
// ready, warn "[DataChannel] {label} UDP buffers remain critically limited: recv={}KiB
// send={}KiB (wanted 16MiB); transfers continue with reduced burst tolerance" otherwise.
// Never fails.
UdpBufferOptimizationStatus size_udp_buffers(UdpBufferControl& control, std::string_view label,
                                             UdpBufferStatusSlot& slot);

// size_udp_buffers on |socket| with the process's slot. |label| names the socket's role
// ("listener", "sender") in the log line.
void optimize_udp_buffers(boost::asio::ip::udp::socket& socket, std::string_view label);

// The latest outcome in this process, or none before any socket was sized.
std::optional<UdpBufferOptimizationStatus> udp_buffer_status();

}  // namespace tarnbeck::datachannel
