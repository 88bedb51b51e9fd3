#include "apps/endpoint/agent/daemon/public_ip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/router.h"
#include "core/base/async/spawn.h"
#include "testing/cloud_stand_in.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::agent {
namespace {

namespace asio = boost::asio;
using web::http::status;

std::atomic<int> g_hits{0};

asio::awaitable<web::Response> canned(status code, std::string body, web::RequestContext&) {
  ++g_hits;
  co_return web::text_response(code, body);
}

asio::awaitable<web::Response> stall(web::RequestContext&) {
  ++g_hits;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return web::text_response(status::ok, "192.0.2.1");
}

web::Service reply(status code, std::string body) {
  return [code, body](web::RequestContext& ctx) { return canned(code, body, ctx); };
}

// Echo services on one loopback server, one path each.
class EchoServices {
 public:
  EchoServices() {
    web::Router r;
    r.get("/v4", reply(status::ok, "203.0.113.7\n"));
    r.get("/v6", reply(status::ok, "2001:db8::1"));
    r.get("/error", reply(status::internal_server_error, " 198.51.100.2 "));
    r.get("/leading-zero", reply(status::ok, "203.0.113.07"));
    r.get("/port", reply(status::ok, "203.0.113.7:80"));
    r.get("/stall", [](web::RequestContext& ctx) { return stall(ctx); });
    auto server = web::HttpServer::bind(
        ioc_.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server_ = *server;
    spawn_detached(ioc_.get_executor(), serve(server_, r.service()), "test http server");
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServices() {
    server_->stop();
    ioc_.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + path;
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<web::HttpServer> s, web::Service svc) {
    (void)co_await s->serve(std::move(svc));
  }
  asio::io_context ioc_;
  std::shared_ptr<web::HttpServer> server_;
  std::thread thread_;
};

std::optional<std::string> detect(const EchoServices& echo, std::vector<const char*> paths) {
  PublicIpOptions options;
  for (auto p : paths) options.urls.push_back(echo.url(p));
  options.timeout = std::chrono::milliseconds(400);
  auto got = testkit::run_sync(detect_public_ip(std::move(options)));
  if (!got) return std::nullopt;
  return got->to_string();
}

TEST(PublicIpTest, StrictIpv4) {
  EXPECT_TRUE(parse_strict_ipv4("0.0.0.0"));
  EXPECT_TRUE(parse_strict_ipv4("255.255.255.255"));
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4:80", "a.b.c.d",
                          "1..2.3", "", " 1.2.3.4", "1.2.3.4 "}) {
    EXPECT_FALSE(parse_strict_ipv4(bad)) << bad;
  }
}

TEST(PublicIpTest, AsksServicesInOrder) {
  EchoServices echo;
  g_hits = 0;
  EXPECT_EQ(detect(echo, {"/v4", "/error"}), "203.0.113.7");
  EXPECT_EQ(g_hits.load(), 1);  // the later services are not contacted
  EXPECT_EQ(detect(echo, {"/v6", "/v4"}), "203.0.113.7");
  EXPECT_EQ(detect(echo, {"/error"}), "198.51.100.2");  // the status is not looked at
  EXPECT_EQ(detect(echo, {"/leading-zero", "/port", "/v4"}), "203.0.113.7");
  EXPECT_EQ(detect(echo, {"/stall", "/v4"}), "203.0.113.7");
  EXPECT_EQ(detect(echo, {"/leading-zero", "/port", "/v6"}), std::nullopt);
}

TEST(PublicIpTest, ServiceListSetting) {
  auto builtin = PublicIpOptions::from_env(config::env_from_map({}));
  ASSERT_EQ(builtin.urls.size(), 3u);
  EXPECT_EQ(builtin.urls[1], "https://ifconfig.me/ip");
  auto custom = PublicIpOptions::from_env(
      config::env_from_map({{"TARNBECK_PUBLIC_IP_ECHO_URLS", "http://127.0.0.1:1/ip, http://x/"}}));
  EXPECT_EQ(custom.urls, (std::vector<std::string>{"http://127.0.0.1:1/ip", "http://x/"}));
}

}  // namespace
}  // namespace tarnbeck::agent

namespace tarnbeck::agent {
namespace {

TEST(PublicIpTest, StandInAddressEcho) {
  auto cloud = testkit::CloudStandIn::start();
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  PublicIpOptions options;
  options.urls = {(*cloud)->base_url() + "/echo/ip"};
  auto got = testkit::run_sync(detect_public_ip(std::move(options)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace tarnbeck::agent
