/*
 * Turns an endpoint into a set of TCP connections and hands each one to a writer task.
 * connect_tcp_data_channel opens the sockets one by one through a TcpConnect, then sends each its
 * stream header. spawn_tcp_sender_tasks wraps those sockets in TcpLink, gives each writer a queue
 * of its own and passes the writers' handles to one collector. The LinkOpener made by tcp_reopener
 * repeats connect and header for a single index, so a writer can replace its link. Headers must be
 * on the wire before the writers start, as the writers are handed sockets already past that step.
 */
#include "core/datachannel/tcp_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>

#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/datachannel/chunk_sealing.h"
#include "core/datachannel/connection_outcomes.h"
#include "core/datachannel/connection_writer.h"
#include "core/datachannel/transport_settings.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/byte_stream.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTcpSenderLogTarget = "tarnbeck::datachannel";
// Makes asio calls return their error code as a value in a tuple instead of throwing, so each
// caller can add the address and return a Result.
constexpr auto kTcpSenderUseTuple = asio::as_tuple(asio::use_awaitable);
// Applies to each call of connect_tcp_address, so a channel of several connections can take longer
// than this in total to open.
constexpr std::chrono::seconds kTcpConnectTimeout{8};

// One TCP connection's stream as its writer uses it.
class TcpLink final : public WriterLink {
 public:
  explicit TcpLink(tcp::socket socket) : socket_(std::move(socket)), stream_(socket_) {}
  protocols::ByteStream& frames() override { return stream_; }
  // Shuts down only the sending direction: the peer sees the end of the stream while its reply can
  // still be read from the same socket.
  asio::awaitable<Result<void>> finish() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return Error(Errc::kIo, ec.message(), ec);
    co_return ok();
  }
  // Closes the same way whatever End it is given, and drops the error since nothing is left to do
  // with the socket.
  asio::awaitable<void> close(End) override {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
  }

 private:
  // Must stay declared before stream_, which is constructed from it; members are initialized in
  // declaration order.
  tcp::socket socket_;
  protocols::AsioByteStream<tcp::socket> stream_;
};

std::string tcp_address_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

asio::awaitable<boost::system::error_code> connect_socket_tcp_sender(tcp::socket* socket,
                                                                     tcp::endpoint address) {
  auto [ec] = co_await socket->async_connect(address, kTcpSenderUseTuple);
  co_return ec;
}

// Ends when |timer| expires, then stops the connect on |socket| so that it ends at once too;
// a cancelled wait (the connect finished first) leaves the socket alone.
asio::awaitable<void> expire_connect_tcp_sender(asio::steady_timer* timer, tcp::socket* socket) {
  auto [ec] = co_await timer->async_wait(kTcpSenderUseTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  socket->cancel(ignored);
}

}  // namespace

// A depth of 5 gives 4. Depths 0 and 1 both give 1; testing before subtracting keeps 0 from
// wrapping round to a huge capacity.
std::size_t writer_queue_capacity(std::uint64_t queue_depth) {
  return static_cast<std::size_t>(queue_depth > 1 ? queue_depth - 1 : 1);
}

std::chrono::seconds reply_deadline(std::uint64_t bytes) {
  constexpr std::uint64_t kBytesPerSecond = 262144;
  // Rounds up by testing the remainder rather than adding to bytes first, which could overflow for
  // very large values. 30 * 262144 bytes give 30, one byte more gives 31; 100 MiB give 400, and 1
  // GiB gives 4096, which the clamp cuts to 600.
  const std::uint64_t secs = bytes / kBytesPerSecond + (bytes % kBytesPerSecond != 0 ? 1 : 0);
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 30, 600));
}

asio::awaitable<Result<tcp::socket>> connect_tcp_address(tcp::endpoint address) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string where = tcp_address_text(address);
  // The socket is made before any connecting starts, so running out of descriptors, for example,
  // fails here; the address is put in front because the bare error would not say which endpoint
  // was meant.
  auto made = tune_tcp_socket(ex, address);
  if (!made) {
    co_return Error(made.error().code, fmt::format("{}: {}", where, made.error().message),
                    made.error().cause);
  }
  tcp::socket socket = std::move(*made);
  // A port that drops connection attempts would otherwise hold us for the kernel's whole
  // retry schedule (minutes): the next offered address, or the fallback, waits meanwhile.
  asio::steady_timer limit(ex, kTcpConnectTimeout);
  // Both coroutines hold pointers to locals of this frame, so socket and limit must outlive the
  // select below.
  auto connect = connect_socket_tcp_sender(&socket, address);
  auto expired = expire_connect_tcp_sender(&limit, &socket);
  auto first = co_await select(std::move(connect), std::move(expired));
  // Index 1 is the timer, the second argument of select. Returning here reports kTimeout rather
  // than the cancellation error the stopped connect would give.
  if (first.index() == 1) {
    co_return Error(Errc::kTimeout, fmt::format("{}: connect timed out", where));
  }
  const boost::system::error_code ec = std::get<0>(first);
  if (ec) co_return Error(Errc::kIo, fmt::format("{}: {}", where, ec.message()), ec);
  boost::system::error_code ignored;
  // A failure here is ignored because the connection still carries data without the option, only
  // with possible delays for small writes.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

namespace {

// Takes its arguments by value so that the coroutine frame owns them across every suspension,
// independently of the LinkOpener that started it. On a failed header write the new socket is
// closed as the frame goes.
asio::awaitable<Result<std::unique_ptr<WriterLink>>> reopen_tcp_connection(tcp::endpoint address,
                                                                           std::string transfer_id,
                                                                           std::uint32_t count,
                                                                           TcpConnect connect,
                                                                           std::uint32_t index) {
  auto made = co_await connect(address);
  if (!made) co_return std::move(made).error();
  auto header = encode_data_stream_header({transfer_id, index, count});
  if (!header) co_return std::move(header).error();
  auto [wec, n] = co_await asio::async_write(*made, asio::buffer(*header), kTcpSenderUseTuple);
  if (wec) {
    co_return Error(Errc::kIo,
                    fmt::format("tcp handshake {}/{} to {}: {}", index, count,
                                tcp_address_text(address), wec.message()),
                    wec);
  }
  co_return std::unique_ptr<WriterLink>(std::make_unique<TcpLink>(std::move(*made)));
}

}  // namespace

// Pass as count the number of connections that opened, not the number asked for, so that a
// reopened stream's header agrees with the first ones: if 2 of 3 opened, pass 2. The opener can be
// called repeatedly, since each call copies what it captured.
LinkOpener tcp_reopener(tcp::endpoint address, std::string transfer_id, std::uint32_t count,
                        TcpConnect connect) {
  if (!connect) connect = connect_tcp_address;
  return [address, transfer_id = std::move(transfer_id), count,
          connect = std::move(connect)](std::uint32_t index) {
    return reopen_tcp_connection(address, transfer_id, count, connect, index);
  };
}

asio::awaitable<Result<std::vector<tcp::socket>>> connect_tcp_data_channel(tcp::endpoint address,
                                                                           std::string transfer_id,
                                                                           std::uint32_t count,
                                                                           TcpConnect connect) {
  if (!connect) connect = connect_tcp_address;
  count = std::max<std::uint32_t>(count, 1);  // a channel of no connections would carry nothing
  const std::string where = tcp_address_text(address);
  std::vector<tcp::socket> connections;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto made = co_await connect(address);
    // Only the first connect decides whether there is a channel; its error is returned unchanged.
    if (!made && i == 0) co_return std::move(made).error();
    if (!made) {
      // The connections already open carry the transfer.
      EP_LOG_WARN(kTcpSenderLogTarget,
                  "[TcpDataChannel] extra connection {}/{} to {} failed ({}), continuing with {}",
                  i + 1, count, where, made.error().message, connections.size());
      break;
    }
    connections.push_back(std::move(*made));
  }
  // Headers wait until all connects are done because each one states the final total. With count 3
  // and a failed third connect, m is 2 and the headers carry 0 of 2 and 1 of 2.
  const auto m = static_cast<std::uint32_t>(connections.size());
  for (std::uint32_t i = 0; i < m; ++i) {
    auto header = encode_data_stream_header({transfer_id, i, m});
    if (!header) co_return std::move(header).error();
    // async_write completes only when the whole header is sent or an error occurs; the buffer
    // refers to header, which lives until the end of this iteration.
    auto [wec, n] =
        co_await asio::async_write(connections[i], asio::buffer(*header), kTcpSenderUseTuple);
    if (wec) {
      // Every stream opened goes with |connections|.
      co_return Error(
          Errc::kIo, fmt::format("tcp handshake {}/{} to {}: {}", i, m, where, wec.message()), wec);
    }
  }
  EP_LOG_INFO(kTcpSenderLogTarget, "[TcpDataChannel] connected to {} for {} ({} connections)",
              where, transfer_id, m);
  co_return connections;
}

transfer::DataChannelSenders spawn_tcp_sender_tasks(
    const asio::any_io_executor& ex, std::vector<tcp::socket> connections,
    std::optional<transfer::ChunkKey> key, std::uint64_t queue_depth,
    std::shared_ptr<BlockingPool> pool, LinkOpener reopen, transfer::ChunkRefetch refetch,
    ReopenPolicy policy) {
  transfer::DataChannelSenders out;
  std::vector<TaskHandle<Result<std::uint32_t>>> tasks;
  const std::size_t capacity = writer_queue_capacity(queue_depth);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // Shared by the caller, who feeds and closes it through out.connections, and the writer that
    // drains it.
    auto queue = std::make_shared<transfer::DataChannelQueue>(capacity);
    out.connections.push_back(queue);
    ConnectionWriter w;
    // Must equal the position in connections, since that is the index connect_tcp_data_channel put
    // in this stream's header.
    w.index = static_cast<std::uint32_t>(i);
    w.link = std::make_unique<TcpLink>(std::move(connections[i]));
    // The opener, key, pool, refetch and policy are copied, not moved, because every writer of the
    // loop needs them.
    w.reopen = reopen;
    w.queue = queue;
    w.key = key;
    w.pool = pool;
    w.refetch = refetch;
    w.policy = policy;
    w.texts = &kTcpWriterTexts;
    tasks.push_back(spawn_task(ex, run_connection_writer(std::move(w)), "tcp data-channel writer"));
    // A send that lets its channel go (its collector aborted) ends its writers with it.
    tasks.back().set_abort_on_drop(true);
  }
  // The collector takes over the writers' handles in connection order, so when several connections
  // fail, the lowest index supplies the channel's error, even if another failed earlier.
  out.finish = spawn_task(ex, collect_connection_outcomes(std::move(tasks), "tcp conn"),
                          "tcp data-channel collector");
  return out;
}

}  // namespace tarnbeck::datachannel
