// OVERVIEW: how many chunks an object-store receive fetches at once: bounded by a memory budget
// for chunks in flight and by a cap that depends on the machine and on two settings.
//
//   TARNBECK_R2_INFLIGHT_BUDGET_MB  budget in MiB (default 2048; 0, a lone sign, other characters
//                                   or overflow: the default; above 17592186044415: unlimited)
//   TARNBECK_R2_MAX_CONCURRENT      lowers the cap, never raises it (0 or invalid: ignored)
//   TARNBECK_R2_SERVER_PROFILE      "1", "on", "yes", "true" or "TRUE": server cap 48, else 16
// Machine cap: 16 below 1536 MiB of memory, else 48.
#pragma once

#include <cstdint>

#include "core/config/env.h"

namespace tarnbeck::objectstore {

struct InflightInputs {
  config::EnvLookup env;
  std::uint64_t memory_bytes = 0;  // physical memory of the machine
};

// The inputs of this process: its environment and the machine's memory (read once).
InflightInputs process_inflight_inputs();

// The number of chunks of |chunk_size| bytes (0 counts as 1) that may be fetched at once; >= 1.
std::uint64_t r2_max_inflight_chunks(const InflightInputs& in, std::uint32_t chunk_size);
// The same, further limited to 128 MiB of chunks (the older folder form).
std::uint64_t r2_legacy_inflight_chunks(const InflightInputs& in, std::uint32_t chunk_size);

}  // namespace tarnbeck::objectstore
