// OVERVIEW: the statistics fields of a data-channel connection's closing log line.
#pragma once

#include <cstdint>
#include <string>

#include "quic-transport/udp_driver.h"

namespace tarnbeck::datachannel {

// Datagrams per socket call with two decimals; "0.00" without calls.
std::string datagrams_per_io(std::uint64_t datagrams, std::uint64_t ios);

// "rtt=… cwnd=… mtu=… lost_pkts=… [lost_bytes=…] congestion_events=… sent_pkts=… udp_tx_…
// udp_rx_…". A counter that is not known (lost bytes) prints as "n/a".
std::string quic_stats_fields(const quic::QuicConnectionStats& stats, bool with_lost_bytes);

}  // namespace tarnbeck::datachannel
