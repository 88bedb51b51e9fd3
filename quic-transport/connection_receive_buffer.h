// The receive buffer of one stream of a Connection; included by the connection's own sources
// and its tests only.
//
// Bytes wait in fixed blocks taken from, and given back to, a pool the connection keeps: what
// arrives is copied once into a block and once out to the reader. Nothing moves while it waits,
// and a stream whose reader lags by some MiB and then catches up reuses the same blocks instead
// of growing, copying and faulting in fresh memory. A block is 1 MiB, the size from which the
// agent's allocator gives memory pages of their own (platform/large_buffer.h): a freed block
// goes back to the system, not into the pool of whichever thread happened to allocate it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace tarnbeck::quic {

inline constexpr std::size_t kReceiveBlock = 1024 * 1024;
using ReceiveBlock = std::unique_ptr<std::uint8_t[]>;  // one block's bytes
using ReceiveBlockPool = std::vector<ReceiveBlock>;    // blocks of one size

class StreamReceiveBuffer {
 public:
  // |block|: the size of every block this buffer takes from its pool.
  explicit StreamReceiveBuffer(std::size_t block = kReceiveBlock) : block_(block) {}

  // Appends |data|, taking blocks from |pool| (new ones when it is empty).
  void append(std::span<const std::uint8_t> data, ReceiveBlockPool& pool) {
    while (!data.empty()) {
      if (blocks_.empty() || tail_ == block_) {
        if (pool.empty()) {
          blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(block_));
        } else {
          blocks_.push_back(std::move(pool.back()));
          pool.pop_back();
        }
        tail_ = 0;
      }
      const std::size_t n = std::min(data.size(), block_ - tail_);
      std::memcpy(blocks_.back().get() + tail_, data.data(), n);
      tail_ += n;
      size_ += n;
      data = data.subspan(n);
    }
  }

  // Copies up to |out.size()| of the oldest bytes into |out| and drops them; returns how many.
  // Blocks read to their end go back to |pool|; the last one stays for what comes next.
  std::size_t read(std::span<std::uint8_t> out, ReceiveBlockPool& pool) {
    std::size_t copied = 0;
    while (copied < out.size() && size_ > 0) {
      const std::size_t end = blocks_.size() == 1 ? tail_ : block_;
      const std::size_t n = std::min(out.size() - copied, end - head_);
      std::memcpy(out.data() + copied, blocks_.front().get() + head_, n);
      copied += n;
      head_ += n;
      size_ -= n;
      if (head_ < end) break;
      if (blocks_.size() == 1) {
        head_ = tail_ = 0;  // read empty: the block is filled again from its start
      } else {
        pool.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
        head_ = 0;
      }
    }
    return copied;
  }

  // Drops everything unread and gives every block back to |pool|.
  void clear(ReceiveBlockPool& pool) {
    for (auto& b : blocks_) pool.push_back(std::move(b));
    blocks_.clear();
    head_ = tail_ = size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Memory the blocks of this buffer hold.
  std::size_t held_bytes() const { return blocks_.size() * block_; }

 private:
  std::size_t block_;
  std::deque<ReceiveBlock> blocks_;
  std::size_t head_ = 0;  // read offset in blocks_.front()
  std::size_t tail_ = 0;  // bytes written into blocks_.back()
  std::size_t size_ = 0;  // unread bytes
};

}  // namespace tarnbeck::quic
