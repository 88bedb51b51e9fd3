// OVERVIEW: PeerCapabilities, what a sending endpoint can do in one peer transfer (the value of
// "senderCapabilities" in the transfer protocol's initiate request).
//
// Written with its three keys in this order, integers in full; read with "maxConnections" and
// "maxChunkSize" required and an absent "supportsZstdChunks" taken as false.
#pragma once

#include <cstdint>

#include "core/codec/codec.h"

namespace tarnbeck::codec {

struct PeerCapabilities {
  std::uint64_t max_connections = 0;
  std::uint32_t max_chunk_size = 0;
  bool supports_zstd_chunks = false;
  bool operator==(const PeerCapabilities&) const = default;
};
EP_RECORD(PeerCapabilities, EP_FIELD(max_connections, "maxConnections"),
          EP_FIELD(max_chunk_size, "maxChunkSize"),
          EP_FIELD(supports_zstd_chunks, "supportsZstdChunks").defaulted());

}  // namespace tarnbeck::codec
