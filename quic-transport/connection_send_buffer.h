// The send buffer of one stream of a Connection; included by the connection's own sources only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "quic-transport/connection.h"

namespace tarnbeck::quic {

inline constexpr std::size_t kSendChunk = 64 * 1024;
// Acknowledged send chunks kept for reuse, so a steady transfer does not allocate (and fault in)
// fresh memory for every chunk it buffers. The writer refills what each acknowledgement frees
// before the next arrives, so a few chunks are enough; more only held memory (2 MiB per busy
// connection at 32).
inline constexpr std::size_t kSpareChunks = 8;

// Unacknowledged and unsent bytes of one stream, in chunks whose storage never moves (ngtcp2
// keeps pointers to sent data until it is acknowledged).
struct Connection::SendBuffer {
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;   // stream offset of chunks.front()[0]
  std::uint64_t acked = 0;  // everything before this offset is acknowledged
  std::uint64_t sent = 0;   // next offset to hand to ngtcp2
  std::uint64_t end = 0;    // offset after the last byte written

  void append(std::span<const std::uint8_t> data, std::vector<std::vector<std::uint8_t>>& spare) {
    while (!data.empty()) {
      if (chunks.empty() || chunks.back().size() == kSendChunk) {
        if (!spare.empty()) {
          chunks.push_back(std::move(spare.back()));
          spare.pop_back();
        } else {
          chunks.emplace_back();
          chunks.back().reserve(kSendChunk);  // never grows past this: pointers stay valid
        }
      }
      auto& c = chunks.back();
      const std::size_t n = std::min(data.size(), kSendChunk - c.size());
      c.insert(c.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      end += n;
    }
  }
  // Fills |vecs| with the unsent bytes; returns the number of vecs used. Every chunk but the
  // last is full, so the chunk holding |sent| is found by division.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max) const {
    std::size_t n = 0;
    std::size_t index = static_cast<std::size_t>((sent - base) / kSendChunk);
    std::size_t from = static_cast<std::size_t>((sent - base) % kSendChunk);
    for (; index < chunks.size() && n < max; ++index, from = 0) {
      const auto& c = chunks[index];
      if (from >= c.size()) break;
      vecs[n].base = const_cast<std::uint8_t*>(c.data() + from);
      vecs[n].len = c.size() - from;
      ++n;
    }
    return n;
  }
  // Returns how many bytes were newly acknowledged. Freed chunks go to |spare| while it has room.
  std::uint64_t ack(std::uint64_t offset, std::uint64_t len,
                    std::vector<std::vector<std::uint8_t>>& spare) {
    if (offset > acked || offset + len <= acked) return 0;
    const std::uint64_t before = acked;
    acked = offset + len;
    auto drop_front = [&] {
      base += chunks.front().size();
      if (spare.size() < kSpareChunks) {
        chunks.front().clear();  // keeps its capacity
        spare.push_back(std::move(chunks.front()));
      }
      chunks.pop_front();
    };
    while (!chunks.empty() && base + chunks.front().size() <= acked &&
           chunks.front().size() == kSendChunk) {
      drop_front();
    }
    if (!chunks.empty() && base + chunks.front().size() <= acked && chunks.size() == 1 &&
        sent == end) {
      drop_front();
    }
    return acked - before;
  }
  // Forgets what was written but never handed to the library; returns how many bytes that was.
  // What was handed over stays, as the library may read it again until it lets the stream go.
  std::uint64_t drop_unsent() {
    const std::uint64_t dropped = end - sent;
    end = sent;
    const std::uint64_t kept = end - base;
    const std::size_t chunks_kept = static_cast<std::size_t>((kept + kSendChunk - 1) / kSendChunk);
    while (chunks.size() > chunks_kept) chunks.pop_back();
    if (!chunks.empty()) chunks.back().resize(kept - (chunks_kept - 1) * kSendChunk);
    return dropped;
  }
  std::uint64_t unsent_bytes() const { return end - sent; }
  std::uint64_t held() const { return end - acked; }
};

}  // namespace tarnbeck::quic
