#include "apps/endpoint/agent/daemon/data_channel_refresher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/datachannel/listener_punch.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kDataChannelRefresherLog[] = "tarnbeck_agent::daemon";

using MaybeIp = std::optional<asio::ip::address_v4>;

asio::awaitable<void> wait_limit(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

// The probe's answer, or none when |limit| passes first.
asio::awaitable<MaybeIp> check_public_ip(const PublicIpProbe& probe,
                                         std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto detect = probe();
  auto expired = wait_limit(&timer);
  auto first = co_await select(std::move(detect), std::move(expired));
  if (first.index() == 1) {
    EP_LOG_DEBUG(kDataChannelRefresherLog,
                 "Public IP check timed out before data channel offer; keeping current candidate");
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(first));
}

}  // namespace

asio::awaitable<Result<void>> DataChannelRefresher::refresh_offer() {
  auto reply = std::make_shared<DataChannelRefreshReplyChannel>(1);
  DataChannelRefreshRequest request{std::make_shared<DataChannelRefreshReply>(reply)};
  auto [sent] =
      co_await queue_->async_send(std::move(request), asio::as_tuple(asio::use_awaitable));
  if (sent) co_return Error(Errc::kCancelled, "data channel refresh task stopped");
  auto [ec, outcome] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(Errc::kCancelled, "data channel refresh task dropped its response");
  co_return std::move(outcome);
}

asio::awaitable<void> DataChannelRefresher::punch_toward_sender(std::string address) {
  if (!punch_from_) co_return;
  const auto parsed = protocols::parse_socket_address(address);
  if (!parsed) co_return;
  std::shared_ptr<quic::QuicEndpoint> endpoint = punch_from_->get();
  if (!endpoint) co_return;
  const asio::ip::udp::endpoint remote(parsed->address(), parsed->port());
  if (!punch_limit_.allow(address, std::chrono::steady_clock::now())) {
    EP_LOG_DEBUG(kDataChannelRefresherLog, "Punch toward {} skipped: punched moments ago", address);
    co_return;
  }
  co_await datachannel::punch_from_listener(std::move(endpoint), remote,
                                            datachannel::kSenderPunchLimit);
}

asio::awaitable<void> refresh_public_ip_candidate(DataChannelListeners listeners,
                                                  std::shared_ptr<DataChannelRefreshQueue> queue,
                                                  PublicIpProbe probe,
                                                  std::chrono::milliseconds check_limit) {
  // However the task ends, later requesters are told at once.
  struct CloseOnExit {
    DataChannelRefreshQueue* queue;
    ~CloseOnExit() { queue->close(); }
  } close_on_exit{queue.get()};
  for (;;) {
    auto [ec, request] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const MaybeIp observed = co_await check_public_ip(probe, check_limit);
    Result<void> outcome = co_await listeners.refresh_data_channel_listener(observed);
    request.reply->answer(std::move(outcome));
  }
}

}  // namespace tarnbeck::agent
