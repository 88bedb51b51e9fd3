#include "core/sharelink/share_link_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::sharelink {
namespace asio = boost::asio;

std::chrono::nanoseconds ShareLinkUploadContext::scaled(std::chrono::nanoseconds d) const {
  if (time_scale <= 1.0) return d;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(d.count()) / time_scale));
}

std::shared_ptr<cloud::HttpClient> new_transfer_client() {
  cloud::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.request_timeout = std::chrono::seconds(300);
  options.max_idle_connections = 16;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  if (auto client = cloud::HttpClient::create(options)) return *client;
  if (auto client = cloud::HttpClient::create(cloud::HttpClientOptions{})) return *client;
  return nullptr;
}

asio::awaitable<void> scaled_sleep(const ShareLinkUploadContext& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ctx.scaled(d));
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnbeck::sharelink
