#include "core/datachannel/connection_outcomes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "core/base/async/select.h"
#include "core/datachannel/wire_format.h"

namespace tarnbeck::datachannel {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_timer_connection_outcomes(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

asio::awaitable<Result<std::uint32_t>> read_reply(protocols::ByteStream& s) {
  auto reply = co_await read_data_channel_reply(s);
  if (!reply) co_return std::move(reply).error();
  if (!reply->success) {
    co_return Error(Errc::kProtocol, reply->error.value_or("receiver rejected"));
  }
  co_return reply->chunks_received;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

asio::awaitable<Result<std::uint32_t>> receiver_count_within(protocols::ByteStream& stream,
                                                             std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto reply = read_reply(stream);
  auto expired = wait_timer_connection_outcomes(&timer);
  auto first = co_await select(std::move(reply), std::move(expired));
  if (first.index() == 1) {
    co_return Error(
        Errc::kTimeout,
        fmt::format("timed out after {}s waiting for data-channel response", limit.count()));
  }
  co_return std::move(std::get<0>(first));
}

asio::awaitable<Result<std::uint32_t>> collect_connection_outcomes(
    std::vector<TaskHandle<Result<std::uint32_t>>> tasks, std::string_view label) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = co_await tasks[i].join();
    if (!joined) {
      co_return Error(joined.error().code,
                      fmt::format("{}[{}] panicked: {}", label, i, joined.error().to_string()));
    }
    if (!*joined) {
      co_return Error(joined->error().code,
                      fmt::format("{}[{}]: {}", label, i, joined->error().message));
    }
    total += **joined;
  }
  co_return total;
}

}  // namespace tarnbeck::datachannel
