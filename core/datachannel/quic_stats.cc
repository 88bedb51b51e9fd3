/*
 * Formats a connection's counters as one line of space-separated key=value fields, using one
 * helper for counters that may be unknown and another for the datagrams-per-call ratios.
 */
#include "core/datachannel/quic_stats.h"

#include <fmt/format.h>

#include <optional>

namespace tarnbeck::datachannel {
namespace {

// A known zero prints as "0", distinct from an unknown value.
std::string counter(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("{}", *value) : std::string("n/a");
}

}  // namespace

std::string datagrams_per_io(std::uint64_t datagrams, std::uint64_t ios) {
  // Avoids 0/0, which would print as a NaN; 10 datagrams in 4 calls give "2.50".
  if (ios == 0) return "0.00";
  return fmt::format("{:.2f}", static_cast<double>(datagrams) / static_cast<double>(ios));
}

std::string quic_stats_fields(const quic::QuicConnectionStats& s, bool with_lost_bytes) {
  // Nanoseconds become milliseconds: 1'234'567 prints as "1.235".
  std::string out = fmt::format("rtt={:.3f}ms cwnd={} mtu={} lost_pkts={}",
                                static_cast<double>(s.conn.smoothed_rtt_ns) / 1e6, s.conn.cwnd,
                                s.conn.max_udp_payload, counter(s.conn.lost_packets));
  if (with_lost_bytes) out += fmt::format(" lost_bytes={}", counter(s.conn.lost_bytes));
  // Arguments match the placeholders by position; swapping two would mislabel values without an
  // error.
  out += fmt::format(
      " congestion_events={} sent_pkts={} udp_tx_datagrams={} udp_tx_ios={} "
      "udp_tx_datagrams_per_io={} udp_rx_datagrams={} udp_rx_ios={} udp_rx_datagrams_per_io={}",
      counter(s.conn.congestion_events), counter(s.conn.sent_packets), s.udp_tx_datagrams,
      s.udp_tx_ios, datagrams_per_io(s.udp_tx_datagrams, s.udp_tx_ios), s.udp_rx_datagrams,
      s.udp_rx_ios, datagrams_per_io(s.udp_rx_datagrams, s.udp_rx_ios));
  return out;
}

}  // namespace tarnbeck::datachannel
