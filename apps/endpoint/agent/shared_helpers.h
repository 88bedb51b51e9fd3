// OVERVIEW: small, self-contained rules of the agent that components outside its entry call:
// the in-flight byte budget, disk usage sums, progress bytes from chunk counts, the NAS kind's
// text, sync leg ids, the private-key line test of support logs, and the share key-set filter.
// Pure functions of their inputs (the budget also reads the environment); thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/env.h"

namespace tarnbeck::agent {

// Bytes of data in flight on the data channel and in the bulk sender:
// TARNBECK_R2_INFLIGHT_BUDGET_MB (trimmed, unsigned decimal, one leading "+" allowed, > 0) in
// MiB; otherwise 256 MiB below 4096 MiB of memory, 512 MiB up to and including 16384 MiB, else
// 1 GiB. A value whose byte count overflows 64 bits saturates.
std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb, const config::EnvLookup& env);
std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb);

struct DiskFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// (used, total) summed over |disks|; used = total - available (0 when available exceeds total);
// both sums saturate at the largest 64-bit value.
std::pair<std::uint64_t, std::uint64_t> disk_usage_totals(std::span<const DiskFigures> disks);
// The same over the machine's disks: every block device mounted from "/dev/..." (first mount of
// each device in /proc/self/mounts), with fresh figures.
std::pair<std::uint64_t, std::uint64_t> disk_usage_totals();

// total_bytes * completed / total_chunks (128-bit intermediate, rounded down), at most
// total_bytes; 0 when total_chunks is 0.
std::uint64_t chunk_progress_bytes(std::uint64_t total_bytes, std::uint64_t total_chunks,
                                   std::uint64_t completed_chunks);

// The only NAS kind of this build.
enum class NasKind { kSynology };
std::string_view nas_kind_name(NasKind kind);  // "synology"

// Inserts each leg id with a trailing ":reverse" dropped (both legs give the pair's id).
void sync_pair_ids_of_legs(std::span<const std::string> leg_ids, std::set<std::string>& out);

// True when |line| does not contain "PRIVATE KEY" (case-sensitive).
bool line_has_no_private_key(std::string_view line);
// Drops every line that contains "PRIVATE KEY" from |text| when it contains the phrase at all;
// the kept lines are joined with line feeds.
std::string drop_private_key_lines(std::string_view text);

// True when |first_field| followed by ":/" is not in |keys| ("C" -> "C:/").
bool missing_from_key_set(const std::set<std::string>& keys, std::string_view first_field);

}  // namespace tarnbeck::agent
