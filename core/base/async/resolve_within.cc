#include "core/base/async/resolve_within.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "core/base/async/select.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Shared by the waiter and the look-up's completion handler: whichever ends last frees it, so
// a look-up that outlives its waiter touches nothing of the waiter's.
struct ResolveWithinState {
  explicit ResolveWithinState(const asio::any_io_executor& ex) : resolver(ex), done(ex, 1) {}
  udp::resolver resolver;
  // Thread-safe, holds the one result even when nobody waits any more.
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              udp::resolver::results_type)>
      done;
};

}  // namespace

asio::awaitable<std::optional<UdpLookup>> resolve_udp_within(std::string host, std::string port,
                                                             std::chrono::milliseconds timeout) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ResolveWithinState>(ex);
  state->resolver.async_resolve(
      host, port,
      [state](const boost::system::error_code& ec, udp::resolver::results_type results) {
        state->done.try_send(ec, std::move(results));
      });
  asio::steady_timer timer(ex, timeout);
  auto finished = state->done.async_receive(kTuple);
  auto expired = timer.async_wait(kTuple);
  auto first = co_await select(std::move(finished), std::move(expired));
  if (first.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(first);
  co_return UdpLookup(ec, std::move(results));
}

}  // namespace tarnbeck
