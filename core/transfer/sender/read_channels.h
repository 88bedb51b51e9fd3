// OVERVIEW: the two channels a source read hands its results over, each as a sending end (used
// from the reader's own thread) and a receiving end (awaited by the sender's coroutines).
//
//   chunk channel     bounded, ReadChunk items in production order; ends when the reader's
//                     sending end is dropped. Dropping the receiving end stops the readers: their
//                     next send fails and they end quietly.
//   checksum channel  one-shot: the full-stream checksum (64 lower-case hex) or the reader's
//                     error text; closed without a value only when the reader stopped because
//                     its chunk receiver was gone.
//
// Sending ends are movable, not copyable; their destructors close the channel. A blocking send
// is for plain threads only, never for a coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/async/channel.h"
#include "core/base/result.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {

// The reader's result: the checksum, or Error{kIo/kCorrupt/..., text}.
using ChecksumResult = Result<std::string>;

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<Channel<ReadChunk>> ch) : ch_(std::move(ch)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& o) noexcept;
  ~ChunkSender() { close(); }

  // Blocks the calling thread until the chunk is queued. False when the receiver is gone.
  bool send_blocking(ReadChunk chunk);
  void close();
  // A function that closes the channel from any thread, even after this end has moved on:
  // a waiting send_blocking then fails at once.
  std::function<void()> stopper() const;

 private:
  std::shared_ptr<Channel<ReadChunk>> ch_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<Channel<ReadChunk>> ch) : ch_(std::move(ch)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& o) noexcept;
  ~ChunkReceiver() { close(); }

  // The next chunk, or none when the stream ended (or this wait was cancelled).
  boost::asio::awaitable<std::optional<ReadChunk>> receive();
  // The same, waiting on the calling thread; for plain threads and tests, never coroutines.
  std::optional<ReadChunk> receive_blocking();
  // A chunk already queued, taken without waiting; none when there is none yet, with |ended|
  // set when there will be none any more (the stream ended and everything queued was taken).
  struct Poll {
    std::optional<ReadChunk> chunk;
    bool ended = false;
  };
  Poll poll();
  // Stops the stream: the readers end at their next send.
  void close();
  // A function that closes the channel from any thread, even after this end has moved on: a
  // waiting receive_blocking ends once the values already queued are taken.
  std::function<void()> stopper() const;

 private:
  std::shared_ptr<Channel<ReadChunk>> ch_;
};

class ChecksumSender {
 public:
  ChecksumSender() = default;
  explicit ChecksumSender(std::shared_ptr<Channel<ChecksumResult>> ch) : ch_(std::move(ch)) {}
  ChecksumSender(ChecksumSender&&) noexcept = default;
  ChecksumSender& operator=(ChecksumSender&& o) noexcept;
  ~ChecksumSender() { close(); }

  // Sends the one result (never blocks) and closes the channel.
  void send(ChecksumResult result);
  // Closes without a result.
  void close();

 private:
  std::shared_ptr<Channel<ChecksumResult>> ch_;
};

class ChecksumReceiver {
 public:
  ChecksumReceiver() = default;
  explicit ChecksumReceiver(std::shared_ptr<Channel<ChecksumResult>> ch) : ch_(std::move(ch)) {}

  // The result, or none when the channel closed without one.
  boost::asio::awaitable<std::optional<ChecksumResult>> receive();
  // The same, waiting on the calling thread (plain threads and tests only).
  std::optional<ChecksumResult> receive_blocking();

 private:
  std::shared_ptr<Channel<ChecksumResult>> ch_;
};

// REQUIRES: capacity >= 1.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity);
std::pair<ChecksumSender, ChecksumReceiver> make_checksum_channel();

}  // namespace tarnbeck::transfer
