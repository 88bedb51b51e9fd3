// The body of one chunk as the receiver's file assembly takes it: opened and verified bytes in
// memory (with the budget bytes they hold), or a slice of the run's chunk spool.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/base/bytes.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/receive_spool.h"

namespace tarnbeck::shuttle {

// A verified chunk; dropping |memory_reservation| gives its bytes back to the run's and the agent's
// buffer budgets.
struct FetchedChunk {
  std::string chunk_id;
  Bytes plaintext;
  std::optional<BufferReservation> memory_reservation;
};

struct ChunkBody {
  std::variant<std::monostate, FetchedChunk, CachedSlice> body;
};

}  // namespace tarnbeck::shuttle
