#include "core/transfer/sender/read_channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/thread_bridge.h"

namespace tarnbeck::transfer {

ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
  if (this != &o) {
    close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

bool ChunkSender::send_blocking(ReadChunk chunk) {
  if (!ch_) return false;
  return send_from_thread(*ch_, std::move(chunk));
}

void ChunkSender::close() {
  if (ch_) std::exchange(ch_, nullptr)->close();
}

std::function<void()> ChunkSender::stopper() const {
  return [ch = ch_] {
    if (ch) ch->close();
  };
}

std::function<void()> ChunkReceiver::stopper() const {
  return [ch = ch_] {
    if (ch) ch->close();
  };
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& o) noexcept {
  if (this != &o) {
    close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

boost::asio::awaitable<std::optional<ReadChunk>> ChunkReceiver::receive() {
  if (!ch_) co_return std::nullopt;
  auto ch = ch_;
  auto [ec, chunk] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<ReadChunk>(std::move(chunk));
}

std::optional<ReadChunk> ChunkReceiver::receive_blocking() {
  if (!ch_) return std::nullopt;
  return receive_on_thread(*ch_);
}

ChunkReceiver::Poll ChunkReceiver::poll() {
  if (!ch_) return Poll{std::nullopt, true};
  if (auto chunk = ch_->try_receive()) return Poll{std::move(chunk), false};
  if (ch_->is_open()) return Poll{};
  // Closed: what was queued before the close is still delivered.
  if (auto chunk = ch_->try_receive()) return Poll{std::move(chunk), false};
  return Poll{std::nullopt, true};
}

void ChunkReceiver::close() {
  if (ch_) std::exchange(ch_, nullptr)->close();
}

ChecksumSender& ChecksumSender::operator=(ChecksumSender&& o) noexcept {
  if (this != &o) {
    close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void ChecksumSender::send(ChecksumResult result) {
  if (!ch_) return;
  (void)ch_->try_send(std::move(result));
  close();
}

void ChecksumSender::close() {
  if (ch_) std::exchange(ch_, nullptr)->close();
}

boost::asio::awaitable<std::optional<ChecksumResult>> ChecksumReceiver::receive() {
  if (!ch_) co_return std::nullopt;
  auto ch = ch_;
  auto [ec, value] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<ChecksumResult>(std::move(value));
}

std::optional<ChecksumResult> ChecksumReceiver::receive_blocking() {
  if (!ch_) return std::nullopt;
  return receive_on_thread(*ch_);
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<ReadChunk>>(capacity);
  return {ChunkSender(ch), ChunkReceiver(ch)};
}

std::pair<ChecksumSender, ChecksumReceiver> make_checksum_channel() {
  auto ch = std::make_shared<Channel<ChecksumResult>>(1);
  return {ChecksumSender(ch), ChecksumReceiver(ch)};
}

}  // namespace tarnbeck::transfer
