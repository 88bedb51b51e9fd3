#include "core/datachannel/connection_outcomes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/base/async/select.h"

namespace tarnbeck::datachannel {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_timer(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> reply_within(asio::awaitable<Result<std::uint32_t>> reply,
                                                    std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expired = wait_timer(&timer);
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
