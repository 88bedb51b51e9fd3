#include "apps/endpoint/desktop/status_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/child_process.h"
#include "testing/temp_dir.h"

namespace tarnbeck::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Serves every connection of one listener with a fixed answer once the request's first line
// (the pipe) or header block (HTTP) has come, on a thread of its own.
template <class Protocol>
class FixedAnswerServer {
 public:
  FixedAnswerServer(typename Protocol::endpoint where, std::string answer, std::string until)
      : acceptor_(io_, where), answer_(std::move(answer)), until_(std::move(until)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixedAnswerServer() {
    io_.stop();
    thread_.join();
  }
  typename Protocol::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    typename Protocol::socket socket;
    std::string in;
  };
  void accept() {
    auto c = std::make_shared<Connection>(io_);
    acceptor_.async_accept(c->socket, [this, c](boost::system::error_code ec) {
      if (ec) return;
      asio::async_read_until(c->socket, asio::dynamic_buffer(c->in), until_,
                             [this, c](boost::system::error_code, std::size_t) {
                               asio::async_write(c->socket, asio::buffer(answer_),
                                                 [c](boost::system::error_code, std::size_t) {
                                                   boost::system::error_code ignored;
                                                   c->socket.close(ignored);
                                                 });
                             });
      accept();
    });
  }
  asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::string answer_;
  std::string until_;
  std::thread thread_;
};

using PipeStandIn = FixedAnswerServer<asio::local::stream_protocol>;
using StatusStandIn = FixedAnswerServer<asio::ip::tcp>;

// What an agent of an earlier build answers to a request it does not know.
constexpr char kUnknownRequest[] =
    R"({"type":"error","message":"Invalid request: unknown variant `web_nonce`, expected one )"
    R"(of `transfer`, `ping` at line 1 column 18"})"
    "\n";
constexpr char kStatusOk[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\n{}";

std::uint16_t loopback_port_of(const StatusStandIn& server) {
  return server.local_endpoint().port();
}

StatusStandIn status_server() {
  return StatusStandIn(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), kStatusOk,
                       "\r\n\r\n");
}

// An agent of an earlier build gives no nonce: the server on the port is the agent when the
// process serving the pipe holds the port's listening socket, and another program otherwise.
TEST(StatusProbeTest, AnAgentThatGivesNoNonceIsToldByWhoHoldsThePort) {
  testkit::TempDir dir;
  const fs::path pipe = dir / "agent.sock";
  PipeStandIn old_agent(asio::local::stream_protocol::endpoint(pipe.string()), kUnknownRequest,
                        "\n");
  const PipeNonce asked = ask_pipe_web_nonce(pipe);
  EXPECT_EQ(asked.nonce, std::nullopt);
  ASSERT_TRUE(asked.agent_pid.has_value());

  {
    StatusStandIn own = status_server();  // this process serves both: the pipe's agent
    EXPECT_EQ(check_web_port(pipe, loopback_port_of(own)), WebPortCheck::kThisAgent);
  }

  // Another process answers on the port.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  const fs::path port_file = dir / "port";
  const std::string server =
      "import http.server, os, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(200)\n"
      "        self.send_header('Content-Length', '2')\n"
      "        self.end_headers()\n"
      "        self.wfile.write(b'{}')\n"
      "    def log_message(self, *a):\n"
      "        pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
      "open(sys.argv[1] + '.tmp', 'w').write(str(s.server_address[1]))\n"
      "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
      "s.serve_forever()\n";
  auto other = platform::ChildProcess::spawn("/usr/bin/python3", {"-c", server, port_file}, {});
  ASSERT_TRUE(other) << other.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
    auto ended = other->try_wait();
    ASSERT_TRUE(ended && !*ended) << "the other program ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(port_file));
  std::uint16_t port = 0;
  std::ifstream(port_file) >> port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(status_request(status_url(port)).ok, true);
  EXPECT_EQ(check_web_port(pipe, port), WebPortCheck::kOtherProgram);
  other->kill();
  (void)other->wait();
}

// The pipe's nonce must come back from the server; an answer that is not one of the pipe's, or
// no pipe at all, tells nothing about the agent; and nothing on the port is no answer.
TEST(StatusProbeTest, WithoutTheNonceOrAnAgentsAnswerThePortIsAnotherPrograms) {
  testkit::TempDir dir;
  StatusStandIn own = status_server();
  const std::uint16_t port = loopback_port_of(own);
  {
    const fs::path pipe = dir / "nonce.sock";
    PipeStandIn agent(asio::local::stream_protocol::endpoint(pipe.string()),
                      R"({"type":"web_nonce","nonce":"0123456789abcdef0123456789abcdef"})"
                      "\n",
                      "\n");
    EXPECT_EQ(pipe_web_nonce(pipe), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(check_web_port(pipe, port), WebPortCheck::kOtherProgram);  // not named back
  }
  {
    const fs::path pipe = dir / "garbage.sock";
    PipeStandIn garbage(asio::local::stream_protocol::endpoint(pipe.string()), "hello\n", "\n");
    const PipeNonce asked = ask_pipe_web_nonce(pipe);
    EXPECT_EQ(asked.nonce, std::nullopt);
    EXPECT_EQ(asked.agent_pid, std::nullopt);
    EXPECT_EQ(check_web_port(pipe, port), WebPortCheck::kOtherProgram);
  }
  EXPECT_EQ(check_web_port(dir / "none.sock", port), WebPortCheck::kOtherProgram);
  // A port that is held but not listened on: nothing answers.
  asio::io_context io;
  asio::ip::tcp::acceptor bound(io);
  bound.open(asio::ip::tcp::v4());
  bound.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(check_web_port(dir / "none.sock", bound.local_endpoint().port()),
            WebPortCheck::kNoAnswer);
}

}  // namespace
}  // namespace tarnbeck::desktop
