// OVERVIEW: the in-flight byte budget of the data channel and the bulk sender. Pure (the second
// form reads the environment); thread-safe.
#pragma once

#include <cstdint>

#include "core/config/env.h"

namespace tarnbeck::agent {

// Bytes of data in flight on the data channel and in the bulk sender:
// TARNBECK_R2_INFLIGHT_BUDGET_MB (trimmed, unsigned decimal, one leading "+" allowed, > 0) in
// MiB; otherwise 256 MiB below 4096 MiB of memory, 512 MiB up to and including 16384 MiB, else
// 1 GiB. A value whose byte count overflows 64 bits saturates.
std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb, const config::EnvLookup& env);
std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb);

}  // namespace tarnbeck::agent
