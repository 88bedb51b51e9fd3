// The content the receiver's table tests send: numbered byte groups, so a byte out of place
// shows, in chunks of the smallest size a plan may use.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tarnbeck::transfer::testing {

// |size| bytes of numbered 8-digit groups, so a byte out of place shows.
inline std::string numbered_bytes(std::size_t size) {
  std::string out;
  out.reserve(size + 8);
  for (std::uint32_t i = 0; out.size() < size; ++i) out += fmt::format("{:08d}", i);
  out.resize(size);
  return out;
}

// Chunks of the smallest size a plan may use; the content is 3 chunks, the last one short.
inline constexpr std::uint32_t kChunk = 65536;
inline const std::string kContent = numbered_bytes(2 * kChunk + 2);

}  // namespace tarnbeck::transfer::testing
