// OVERVIEW: this machine's transfer tuning: the automatic formula over processor count and
// memory, the overrides of the table [transfer] of "config.toml" and of the environment, and the
// negotiation of one transfer's parameters with a sending peer.
//
// Order at daemon start: detect_transfer_tuning(), then apply_config_overrides() with the
// file's table, then apply_env_overrides(); the environment wins over the file, the file over the
// formula. Everything here is a pure computation apart from logging (target
// "tarnbeck_core::tuning", prefix "[Tuning]") and the environment reads; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/peer_capabilities.h"
#include "core/config/env.h"

namespace tarnbeck::config {

enum class CongestionAlgo { kBbr, kCubic, kNewReno };

// "bbr", "cubic", "newreno": the form in the file and the environment.
std::string_view congestion_written_form(CongestionAlgo a);
// "Bbr", "Cubic", "NewReno": the form in log lines.
std::string_view congestion_log_form(CongestionAlgo a);
// Lower-cases ASCII letters (no trimming) and matches the three written forms.
std::optional<CongestionAlgo> parse_congestion(std::string_view text);

inline constexpr std::uint32_t kMaxChunkSize = 134152192;  // 128 MiB less 64 KiB
// The smallest chunk size an override or a negotiation yields. A 32-bit chunk count covers 64 KiB x
// 2^32 = 256 TiB, far beyond any single transfer, and chunks this small stay efficient.
inline constexpr std::uint32_t kMinChunkSize = 65536;

struct TransferTuning {
  std::uint64_t cores = 0;
  std::uint64_t ram_mb = 0;
  std::uint64_t num_connections = 0;
  std::uint64_t send_window = 0;
  std::uint64_t recv_window = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t io_readers = 0;
  CongestionAlgo congestion = CongestionAlgo::kBbr;

  bool operator==(const TransferTuning&) const = default;
};

// The table [transfer] of "config.toml": values exactly as read; bounds apply only when the
// overrides are applied, so an out-of-bounds value is written back unchanged.
struct TransferConfig {
  std::optional<std::uint64_t> num_connections;
  std::optional<std::uint64_t> send_window;
  std::optional<std::uint64_t> recv_window;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint64_t> io_readers;
  std::optional<CongestionAlgo> congestion;

  bool operator==(const TransferConfig&) const = default;
};

// What a sending endpoint announces for one transfer ("senderCapabilities"); its JSON form
// is the codec's record.
using PeerCapabilities = codec::PeerCapabilities;

// What the receiving endpoint decided for one transfer ("negotiatedParams"): written as
// {"numConnections","chunkSize","zstdChunks"} in that order; read with the first two required
// and an absent "zstdChunks" taken as false (array form accepted, unknown keys skipped).
struct NegotiatedParams {
  std::uint64_t num_connections = 0;
  std::uint32_t chunk_size = 0;
  bool zstd_chunks = false;

  bool operator==(const NegotiatedParams&) const = default;
};
EP_RECORD(NegotiatedParams, EP_FIELD(num_connections, "numConnections"),
          EP_FIELD(chunk_size, "chunkSize"), EP_FIELD(zstd_chunks, "zstdChunks").defaulted());

// The automatic formula; logs "[Tuning] cores=..." at info.
TransferTuning auto_tune(std::uint64_t cores, std::uint64_t ram_mb);

// auto_tune over this machine's logical processors (2 when unknown) and total memory in MiB.
TransferTuning detect_transfer_tuning();

// Applies each present key of |config| in a fixed order, logging each at info.
void apply_config_overrides(TransferTuning& tuning, const TransferConfig& config);

// TARNBECK_QUIC_CONGESTION, TARNBECK_QUIC_CONNECTIONS, TARNBECK_QUIC_SEND_WINDOW_MB and
// TARNBECK_QUIC_RECV_WINDOW_MB, applied through apply_config_overrides.
void apply_env_overrides(TransferTuning& tuning, const EnvLookup& env);
void apply_env_overrides(TransferTuning& tuning);

// A positive decimal (optional "+", surrounding white space allowed) that fits in 64 bits;
// a present but unusable value logs "[Tuning] Ignoring invalid {name} value".
std::optional<std::uint64_t> read_env_positive_integer(const EnvLookup& env, std::string_view name);

// The receiving side's negotiation; logs "[Tuning] Negotiated: ..." at info.
// connections = min(local, peer) raised to 1; chunk = min(local, peer) raised to
// kMinChunkSize (and never above kMaxChunkSize); zstd = the peer's announcement.
NegotiatedParams negotiate_transfer_tuning(const TransferTuning& local,
                                           const PeerCapabilities& peer);

// Chunks needed for |total_bytes| at |chunk_size| (a chunk size of 0 counts as 1); none when the
// count does not fit the 32-bit chunk index of the transfer protocol.
std::optional<std::uint32_t> chunk_count_for(std::uint64_t total_bytes, std::uint32_t chunk_size);

// The in-flight byte budget of the data channel and the bulk sender:
// TARNBECK_R2_INFLIGHT_BUDGET_MB MiB when it holds a positive integer (saturating at the
// largest 64-bit value), else 256 MiB below 4096 MiB of memory, 512 MiB up to 16384 MiB, 1 GiB
// above.
std::uint64_t r2_inflight_budget_for(std::uint64_t ram_mb, const EnvLookup& env);
// The same for this process, computed on first use and kept for the life of the process.
std::uint64_t r2_inflight_budget();

}  // namespace tarnbeck::config
