#include "core/config/transfer_tuning.h"

#include <algorithm>
#include <limits>

#include "core/base/ascii.h"
#include "core/config/log.h"
#include "platform/machine_facts.h"

namespace tarnbeck::config {

namespace {
constexpr std::uint64_t kMiB = 1048576;
}

std::string_view congestion_written_form(CongestionAlgo a) {
  switch (a) {
    case CongestionAlgo::kBbr:
      return "bbr";
    case CongestionAlgo::kCubic:
      return "cubic";
    case CongestionAlgo::kNewReno:
      return "newreno";
  }
  return "bbr";
}

std::string_view congestion_log_form(CongestionAlgo a) {
  switch (a) {
    case CongestionAlgo::kBbr:
      return "Bbr";
    case CongestionAlgo::kCubic:
      return "Cubic";
    case CongestionAlgo::kNewReno:
      return "NewReno";
  }
  return "Bbr";
}

std::optional<CongestionAlgo> parse_congestion(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "bbr") return CongestionAlgo::kBbr;
  if (lower == "cubic") return CongestionAlgo::kCubic;
  if (lower == "newreno") return CongestionAlgo::kNewReno;
  return std::nullopt;
}

TransferTuning auto_tune(std::uint64_t cores, std::uint64_t ram_mb) {
  TransferTuning t;
  t.cores = cores;
  t.ram_mb = ram_mb;
  // 2 x cores saturates long before it could overflow: cap first.
  std::uint64_t c = cores >= 8 ? 16 : std::min<std::uint64_t>(2 * cores, 16);
  t.num_connections = cores == 0 ? 2 : c;
  t.io_readers = std::max<std::uint64_t>(c, 4);
  std::uint64_t budget = cores > 16 ? 512 * kMiB : cores * 32 * kMiB;
  budget = std::clamp<std::uint64_t>(budget, 64 * kMiB, 512 * kMiB);
  std::uint64_t per_connection = budget / t.num_connections;
  t.send_window = t.recv_window = std::clamp<std::uint64_t>(per_connection, 8 * kMiB, 128 * kMiB);
  std::uint64_t m = std::min<std::uint64_t>(ram_mb / 5, 2048) / 2;
  m = std::clamp<std::uint64_t>(m, 16, 256);
  std::uint64_t cap = ram_mb < 4096 ? 32 * kMiB : kMaxChunkSize;
  t.chunk_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(m * kMiB, cap));
  t.congestion = CongestionAlgo::kBbr;
  detail::logger(detail::kTuningTarget)
      ->info(
          "[Tuning] cores={}, ram={}MB → connections={}, window={}MB, chunk={}MB, "
          "io_readers={}, congestion={}",
          cores, ram_mb, t.num_connections, t.send_window / kMiB, t.chunk_size / kMiB, t.io_readers,
          congestion_log_form(t.congestion));
  return t;
}

TransferTuning detect_transfer_tuning() {
  std::uint64_t cores = platform::logical_cpu_count().value_or(2);
  std::uint64_t ram_mb = platform::total_memory_bytes().value_or(0) / kMiB;
  return auto_tune(cores, ram_mb);
}

void apply_config_overrides(TransferTuning& t, const TransferConfig& c) {
  auto log = detail::logger(detail::kTuningTarget);
  if (c.num_connections) {
    log->info("[Tuning] Override num_connections: {} → {}", t.num_connections, *c.num_connections);
    t.num_connections = std::clamp<std::uint64_t>(*c.num_connections, 1, 32);
  }
  if (c.send_window) {
    log->info("[Tuning] Override send_window: {}MB → {}MB", t.send_window / kMiB,
              *c.send_window / kMiB);
    t.send_window = *c.send_window;
  }
  if (c.recv_window) {
    log->info("[Tuning] Override recv_window: {}MB → {}MB", t.recv_window / kMiB,
              *c.recv_window / kMiB);
    t.recv_window = *c.recv_window;
  }
  if (c.chunk_size) {
    std::uint32_t bounded = std::clamp(*c.chunk_size, kMinChunkSize, kMaxChunkSize);
    log->info("[Tuning] Override chunk_size: {}MB → {}MB{}", t.chunk_size / kMiB, bounded / kMiB,
              bounded != *c.chunk_size ? " (clamped)" : "");
    t.chunk_size = bounded;
  }
  if (c.io_readers) {
    log->info("[Tuning] Override io_readers: {} → {}", t.io_readers, *c.io_readers);
    t.io_readers = std::clamp<std::uint64_t>(*c.io_readers, 1, 64);
  }
  if (c.congestion) {
    log->info("[Tuning] Override congestion: {} → {}", congestion_log_form(t.congestion),
              congestion_log_form(*c.congestion));
    t.congestion = *c.congestion;
  }
}

std::optional<std::uint64_t> read_env_positive_integer(const EnvLookup& env,
                                                       std::string_view name) {
  auto raw = env_text(env, name);
  if (!raw) return std::nullopt;
  std::string_view s = trim_white_space(*raw);
  if (s.starts_with('+')) s.remove_prefix(1);
  bool valid = !s.empty();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      valid = false;
      break;
    }
    n = n * 10 + d;
  }
  if (!valid || n == 0) {
    detail::logger(detail::kTuningTarget)->warn("[Tuning] Ignoring invalid {} value", name);
    return std::nullopt;
  }
  return n;
}

void apply_env_overrides(TransferTuning& tuning, const EnvLookup& env) {
  TransferConfig c;
  if (auto v = env_text(env, "TARNBECK_QUIC_CONGESTION")) {
    std::string_view t = trim_white_space(*v);
    c.congestion = parse_congestion(t);
    if (!c.congestion) {
      detail::logger(detail::kTuningTarget)
          ->warn("[Tuning] Ignoring invalid TARNBECK_QUIC_CONGESTION value");
    }
  }
  c.num_connections = read_env_positive_integer(env, "TARNBECK_QUIC_CONNECTIONS");
  if (auto w = read_env_positive_integer(env, "TARNBECK_QUIC_SEND_WINDOW_MB")) {
    c.send_window = std::min<std::uint64_t>(*w, 512) * kMiB;
  }
  if (auto w = read_env_positive_integer(env, "TARNBECK_QUIC_RECV_WINDOW_MB")) {
    c.recv_window = std::min<std::uint64_t>(*w, 512) * kMiB;
  }
  apply_config_overrides(tuning, c);
}

void apply_env_overrides(TransferTuning& tuning) { apply_env_overrides(tuning, process_env()); }

NegotiatedParams negotiate_transfer_tuning(const TransferTuning& local,
                                           const PeerCapabilities& peer) {
  NegotiatedParams p;
  p.num_connections =
      std::max<std::uint64_t>(std::min(local.num_connections, peer.max_connections), 1);
  p.chunk_size =
      std::clamp(std::min(local.chunk_size, peer.max_chunk_size), kMinChunkSize, kMaxChunkSize);
  p.zstd_chunks = peer.supports_zstd_chunks;
  detail::logger(detail::kTuningTarget)
      ->info("[Tuning] Negotiated: connections=min({},{})={}, chunk=min({},{}){} MB, zstdChunks={}",
             local.num_connections, peer.max_connections, p.num_connections,
             local.chunk_size / kMiB, peer.max_chunk_size / kMiB, p.chunk_size / kMiB,
             p.zstd_chunks ? "true" : "false");
  return p;
}

std::optional<std::uint32_t> chunk_count_for(std::uint64_t total_bytes, std::uint32_t chunk_size) {
  std::uint64_t size = std::max<std::uint32_t>(chunk_size, 1);
  std::uint64_t count = total_bytes / size + (total_bytes % size != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

std::uint64_t r2_inflight_budget_for(std::uint64_t ram_mb, const EnvLookup& env) {
  if (auto raw = env_text(env, "TARNBECK_R2_INFLIGHT_BUDGET_MB")) {
    std::string_view s = trim_white_space(*raw);
    if (s.starts_with('+')) s.remove_prefix(1);
    bool digits =
        !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      std::uint64_t n = 0;
      bool overflow = false;
      for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        n = n * 10 + d;
      }
      if (!overflow && n > 0) {
        if (n > std::numeric_limits<std::uint64_t>::max() / kMiB) {
          return std::numeric_limits<std::uint64_t>::max();
        }
        return n * kMiB;
      }
    }
  }
  if (ram_mb < 4096) return 256 * kMiB;
  if (ram_mb <= 16384) return 512 * kMiB;
  return 1024 * kMiB;
}

std::uint64_t r2_inflight_budget() {
  static const std::uint64_t budget = [] {
    std::uint64_t ram_mb = platform::total_memory_bytes().value_or(0) / kMiB;
    return r2_inflight_budget_for(ram_mb, process_env());
  }();
  return budget;
}

}  // namespace tarnbeck::config
