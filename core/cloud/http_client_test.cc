#include "core/cloud/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

#include "core/base/async/test_util.h"

namespace tarnbeck::cloud {
namespace {

namespace asio = boost::asio;

// A port on this machine that nothing listens on.
unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The worker hands each completion back and keeps nothing of the caller's executor: a caller
// whose io_context ends right after the answer would otherwise see the worker drop its
// work-tracking copy into freed memory.
TEST(HttpClientTest, TheCallersWorkIsLetGoOnTheCallersThread) {
  auto client = HttpClient::create(HttpClientOptions{});
  ASSERT_TRUE(client) << client.error().to_string();
  testkit::TrackedDrops drops;
  int answered = 0;
  {
    asio::io_context io;
    asio::any_io_executor ex = testkit::DropRecordingExecutor<false>(io, drops);
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    auto body = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        HttpRequest request;
        request.url = url;
        HttpOutcome outcome = co_await (*client)->send(std::move(request));
        EXPECT_FALSE(outcome);
        ++answered;
      }
    };
    asio::co_spawn(ex, body, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io.run();
  }
  EXPECT_EQ(answered, 3);
  auto threads = drops.snapshot();
  EXPECT_FALSE(threads.empty());
  for (auto t : threads) {
    EXPECT_EQ(t, std::this_thread::get_id()) << "a tracked executor was dropped on the worker";
  }
}

}  // namespace
}  // namespace tarnbeck::cloud
