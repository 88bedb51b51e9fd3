// The receiver tests' parts: a transfer side that records what reaches it, a data-channel
// sender that writes one TCP stream whole, and a QUIC data-channel identity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/transport_settings.h"

namespace tarnbeck::datachannel::stream_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The transfer side as the receiver sees it: offered transfers, and a sink that keeps the chunk
// frames handed to it (refusing the indices in |refuse|). Streams of several connections may
// deliver at once (QUIC connections run on threads of their own): what they record is taken
// under |mu|.
class FakeTransfers final : public ReceiverTransfers {
 public:
  std::map<std::string, OfferedTransfer> offered;
  std::map<std::uint32_t, std::string> refuse;        // chunk index -> the transfer's answer
  std::map<std::uint32_t, std::string> refuse_heads;  // chunk index -> refused on its head
  std::vector<std::pair<std::string, DataFrame>> delivered;
  std::vector<std::pair<std::string, std::string>> failed;  // transfer id, first error
  std::map<std::uint32_t, std::uint64_t> bytes_noted;       // chunk index -> last count
  // A chunk whose delivery waits until another chunk has been delivered.
  std::optional<std::uint32_t> hold;
  Notify other_delivered;
  // bytes_noted as each chunk's delivery found it (what had been read of the frames after it).
  std::map<std::uint32_t, std::map<std::uint32_t, std::uint64_t>> noted_at_delivery;
  // Each chunk's delivery first lets the stream's other work run, as a disk write would.
  bool yield_before_delivery = false;
  // Chunk frames are read in pieces (stream_chunk) and delivered once finished.
  bool take_in_pieces = false;
  // Each delivery of a frame read whole, and each piece of one read in pieces, waits for the
  // next release_held(); the payload bytes of the frames waiting so are counted (and their most
  // at once kept).
  bool hold_deliveries = false;
  std::uint64_t held_bytes = 0;
  std::uint64_t most_held_bytes = 0;
  std::vector<std::shared_ptr<Notify>> holding;
  std::mutex mu;

  // Lets every delivery waiting now go on; false when none waits.
  bool release_held() {
    std::vector<std::shared_ptr<Notify>> released;
    {
      std::lock_guard lock(mu);
      released.swap(holding);
    }
    for (auto& n : released) n->notify_one();
    return !released.empty();
  }

  // Frames whose payload is being read in pieces (from their first piece to their last), and
  // their most at once.
  std::uint32_t reading_in_pieces = 0;
  std::uint32_t most_reading_in_pieces = 0;

  class PieceSink final : public StreamedChunkFrame {
   public:
    PieceSink(FakeTransfers& owner, std::string id, DataFrameHead head)
        : owner_(owner), id_(std::move(id)), index_(head.chunk_index), len_(head.payload_len) {}
    asio::awaitable<void> put(std::span<std::uint8_t> piece) override {
      if (payload_.empty()) {
        std::lock_guard lock(owner_.mu);
        ++owner_.reading_in_pieces;
        owner_.most_reading_in_pieces =
            std::max(owner_.most_reading_in_pieces, owner_.reading_in_pieces);
      }
      payload_.insert(payload_.end(), piece.begin(), piece.end());
      co_await owner_.wait_if_held(0);
      if (payload_.size() == len_) {
        std::lock_guard lock(owner_.mu);
        --owner_.reading_in_pieces;
      }
    }
    asio::awaitable<Result<bool>> finish(DataFrameTail tail) override {
      DataFrame frame{index_, std::move(payload_), std::move(tail.checksum),
                      std::move(tail.manifest)};
      std::lock_guard lock(owner_.mu);
      owner_.delivered.emplace_back(id_, std::move(frame));
      co_return true;
    }

   private:
    FakeTransfers& owner_;
    std::string id_;
    std::uint32_t index_;
    std::uint32_t len_;
    Bytes payload_;
  };
  std::optional<std::string> refuse_frame(const std::string&, DataFrameHead head) override {
    auto refused = refuse_heads.find(head.chunk_index);
    if (refused == refuse_heads.end()) return std::nullopt;
    return refused->second;
  }
  std::unique_ptr<StreamedChunkFrame> stream_chunk(const std::string& id,
                                                   DataFrameHead head) override {
    if (!take_in_pieces) return nullptr;
    return std::make_unique<PieceSink>(*this, id, head);
  }

  asio::awaitable<std::optional<OfferedTransfer>> offered_transfer(std::string id) override {
    auto it = offered.find(id);
    if (it == offered.end()) co_return std::nullopt;
    co_return it->second;
  }
  // The pool the streams wait for while it is over its limit; none by default.
  BlockingPool* pool = nullptr;
  BlockingPool* blocking_pool() override { return pool; }
  std::uint32_t frame_limit = 1 << 20;
  std::uint32_t max_frame_len() override { return frame_limit; }
  std::uint64_t inflight_budget() override { return 4 << 20; }
  void touch_transfer(const std::string&) override {}
  void note_chunk_bytes(const std::string&, std::uint32_t index, std::uint64_t n) override {
    std::lock_guard lock(mu);
    bytes_noted[index] = n;
  }
  asio::awaitable<void> wait_if_held(std::size_t bytes) {
    if (!hold_deliveries) co_return;
    auto release = std::make_shared<Notify>();
    {
      std::lock_guard lock(mu);
      held_bytes += bytes;
      most_held_bytes = std::max(most_held_bytes, held_bytes);
      holding.push_back(release);
    }
    (void)co_await release->wait();
    std::lock_guard lock(mu);
    held_bytes -= bytes;
  }
  asio::awaitable<Result<void>> deliver_chunk(std::string id, DataFrame frame) override {
    co_await wait_if_held(frame.payload.size());
    if (yield_before_delivery) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    {
      std::lock_guard lock(mu);
      noted_at_delivery[frame.chunk_index] = bytes_noted;
    }
    auto refused = refuse.find(frame.chunk_index);
    if (refused != refuse.end()) co_return Error(Errc::kIo, refused->second);
    if (hold == frame.chunk_index) {
      auto woken = co_await other_delivered.wait();
      if (!woken) co_return std::move(woken).error();
    } else {
      other_delivered.notify_one();
    }
    std::lock_guard lock(mu);
    delivered.emplace_back(std::move(id), std::move(frame));
    co_return ok();
  }
  // Pack frames are kept beside the chunk frames; a refused index fails with its text whole.
  asio::awaitable<Result<void>> deliver_pack(std::string id, DataFrame frame) override {
    co_await wait_if_held(frame.payload.size());
    auto refused = refuse.find(frame.chunk_index);
    if (refused != refuse.end()) co_return Error(Errc::kIo, refused->second);
    std::lock_guard lock(mu);
    delivered.emplace_back(std::move(id), std::move(frame));
    co_return ok();
  }
  void stream_failed(const std::string& id, const std::string& error) override {
    std::lock_guard lock(mu);
    failed.emplace_back(id, error);
  }
};

// Connects, sends |bytes|, ends the sending direction (unless |end_sending| is false) and
// returns all the receiver wrote back until it closed the connection.
inline asio::awaitable<std::string> exchange(tcp::endpoint server, std::string bytes,
                                             bool end_sending = true) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(server, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  if (!bytes.empty()) {
    // A receiver that refuses the stream may close before it has everything: not an error here.
    co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  if (end_sending) s.shutdown(tcp::socket::shutdown_send, ignored);
  std::string got;
  char buf[4096];
  for (;;) {
    auto [rec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (rec) break;  // end of stream, or a reset of a refused stream
  }
  co_return got;
}

// Connects to |server| and writes |bytes|; the connection stays open, sending nothing more.
inline asio::awaitable<std::shared_ptr<tcp::socket>> open_stream(tcp::endpoint server,
                                                                 std::string bytes) {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await s->async_connect(server, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  auto [wec, n] =
      co_await asio::async_write(*s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(wec) << wec.message();
  co_return s;
}

// A QUIC data-channel endpoint's settings under a fresh key, with 8 MiB windows, and its peer id.
struct Identity {
  std::shared_ptr<const quic::EndpointSettings> settings;
  p2p::PeerId id;
};

inline Identity make_identity() {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  config::TransferTuning tuning;
  tuning.recv_window = 8'388'608;
  tuning.send_window = 8'388'608;
  auto settings = new_data_channel_endpoint(*key, tuning);
  EXPECT_TRUE(settings) << settings.error().to_string();
  return Identity{*settings, p2p::PeerId::from_public_key(key->public_key())};
}

}  // namespace tarnbeck::datachannel::stream_test
