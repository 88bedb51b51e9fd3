#include "core/sync/engine/failure_text.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/ascii.h"
#include "core/sync/engine/failure_class.h"
#include "testing/run_sync.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testkit::run_sync;

// A loopback port that nobody listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

cloud::HttpError http_failure(const std::string& url, std::chrono::milliseconds timeout) {
  cloud::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.request_timeout = timeout;
  auto client = cloud::HttpClient::create(options);
  EXPECT_TRUE(client);
  cloud::HttpRequest request;
  request.url = url;
  auto outcome = run_sync((*client)->send(std::move(request)));
  EXPECT_FALSE(outcome.has_value());
  return outcome.has_value() ? cloud::HttpError{} : outcome.error();
}

TEST(SyncFailureTextTest, RefusedHttpConnectionReadsAsConnectionRefused) {
  const auto url =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/sync/runs?token=s3cr3t";
  const auto error = http_failure(url, std::chrono::milliseconds(5000));
  const std::string text = sync_failure_text(error);
  EXPECT_NE(ascii_lower(text).find("connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(classify_run_result(SyncRunResult(text)), FailureClass::kConnectivity);
}

TEST(SyncFailureTextTest, StalledServerReadsAsRequestTimedOut) {
  // A server that accepts the connection and never answers.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  std::thread server([&] { io.run(); });
  const auto error = http_failure("http://127.0.0.1:" + std::to_string(port) + "/x",
                                  std::chrono::milliseconds(300));
  io.stop();
  server.join();
  EXPECT_EQ(error.kind, cloud::HttpErrorKind::kTimeout);
  const std::string text = sync_failure_text(error);
  EXPECT_TRUE(text.starts_with("request timed out: ")) << text;
  EXPECT_EQ(classify_run_result(SyncRunResult(text)), FailureClass::kConnectivity);
}

TEST(SyncFailureTextTest, RefusedSocketConnectCarriesThePhrase) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), closed_port()), ec);
  ASSERT_TRUE(ec);
  Error e(Errc::kUnavailable, "link peer", std::error_code(ec));
  const std::string text = sync_failure_text(e);
  EXPECT_NE(ascii_lower(text).find("connection refused"), std::string::npos) << text;
  EXPECT_EQ(classify_run_result(SyncRunResult(text)), FailureClass::kConnectivity);
}

TEST(SyncFailureTextTest, MeaningsWithoutTheirPhrases) {
  struct Case {
    Error error;
    std::string want;
  } cases[] = {
      {Error(Errc::kTimeout, "peer did not answer"), "request timed out: peer did not answer"},
      {Error(Errc::kIo, "send", std::make_error_code(std::errc::connection_aborted)),
       "connection reset: send: Software caused connection abort"},
      {Error(Errc::kIo, "send: Connection reset by peer",
             std::make_error_code(std::errc::connection_reset)),
       "send: Connection reset by peer"},
      {Error(Errc::kIo, "read", std::error_code(boost::system::error_code(asio::error::eof))),
       "connection closed: read: End of file"},
      {Error(Errc::kIo, "write", std::make_error_code(std::errc::broken_pipe)),
       "write: Broken pipe"},
      {Error(Errc::kInternal, "disk full"), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_failure_text(c.error), c.want);
}

TEST(SyncFailureTextTest, LocalCancellationIsNotAPeerFailure) {
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::hours(1));
  boost::system::error_code got;
  timer.async_wait([&](boost::system::error_code ec) { got = ec; });
  timer.cancel();
  io.run();
  ASSERT_EQ(got, asio::error::operation_aborted);
  const Error aborted(Errc::kIo, "stream closed while waiting", std::error_code(got));
  Error cancelled(Errc::kCancelled, "connection closed by shutdown");
  cloud::HttpError http;
  http.kind = cloud::HttpErrorKind::kCancelled;
  http.message = "Connection closed";
  for (const auto& text :
       {sync_failure_text(aborted), sync_failure_text(cancelled), sync_failure_text(http)}) {
    EXPECT_EQ(text, kLocalCancelText);
    EXPECT_FALSE(is_transient_failure(text));
    EXPECT_NE(classify_run_result(SyncRunResult(text)), FailureClass::kConnectivity);
  }
}

TEST(ReportSyncFailureTest, CodeRedactionAndLength) {
  Error apply(Errc::kIo, "GET https://r2.example/o?X-Amz-Signature=abc&x=1 failed");
  std::move(apply).wrap("apply shuttle manifest");
  EXPECT_EQ(report_sync_failure(apply),
            "[code:sync_apply_failed] apply shuttle manifest: GET "
            "https://r2.example/o?<redacted> failed");
  Error plain(Errc::kInternal, std::string(2000, 'z'));
  const std::string text = report_sync_failure(plain);
  EXPECT_TRUE(text.starts_with("[code:sync_failed] zzz"));
  EXPECT_TRUE(text.ends_with("…"));
  EXPECT_EQ(text.size(), 1023u + std::string("…").size());  // 1024 characters, one of 3 bytes
}

}  // namespace
}  // namespace tarnbeck::sync
