// OVERVIEW: the record of a UDP buffer sizing, as the agent's status answers publish it under
// "udpBufferOptimization": {"receiveBytes":..,"sendBytes":..,"targetBytes":..,"state":..} in
// that key order. Record only (no code), so the status writers can hold it; the sizing itself
// is udp_buffers.h.
#pragma once

#include <cstdint>

#include "core/codec/codec.h"

namespace tarnbeck::datachannel {

inline constexpr std::uint64_t kUdpBufferTarget = 16'777'216;   // 16 MiB
inline constexpr std::uint64_t kUdpBufferSmallest = 1'048'576;  // 1 MiB
inline constexpr std::uint64_t kUdpBufferReady = 2'097'152;     // 2 MiB

// "auto_fixed" is part of the record's format; the sizing never sets it.
enum class UdpBufferOptimizationState : std::uint8_t { kReady, kAutoFixed, kLimited };
EP_ENUM(UdpBufferOptimizationState, {kReady, "ready"}, {kAutoFixed, "auto_fixed"},
        {kLimited, "limited"});

struct UdpBufferOptimizationStatus {
  std::uint64_t receive_bytes = 0;  // kept receive buffer; 0 when it could not be read
  std::uint64_t send_bytes = 0;     // kept send buffer; 0 when it could not be read
  std::uint64_t target_bytes = kUdpBufferTarget;
  UdpBufferOptimizationState state = UdpBufferOptimizationState::kLimited;
  bool operator==(const UdpBufferOptimizationStatus&) const = default;
};
EP_RECORD(UdpBufferOptimizationStatus, EP_FIELD(receive_bytes, "receiveBytes"),
          EP_FIELD(send_bytes, "sendBytes"), EP_FIELD(target_bytes, "targetBytes"),
          EP_FIELD(state, "state"));

}  // namespace tarnbeck::datachannel
