// A scripted stand-in for the agent's pipe, for the command line's tests: a Unix domain socket
// that reads one request line per connection and writes a fixed answer.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnbeck::cli {

// An agent stand-in on a socket: reads one request line per connection and writes the
// scripted answer text (which may hold several lines, or none), then waits |hold| before
// closing.
class FakeAgent {
 public:
  FakeAgent(const std::filesystem::path& path, std::string answer,
            std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : acceptor_(io_, boost::asio::local::stream_protocol::endpoint(path.string())),
        answer_(std::move(answer)),
        hold_(hold) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::local::stream_protocol::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // The request lines received, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      boost::asio::local::stream_protocol::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::string buffer;
      boost::asio::read_until(s, boost::asio::dynamic_buffer(buffer), '\n', ec);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(buffer.substr(0, buffer.find('\n')));
      }
      boost::asio::write(s, boost::asio::buffer(answer_), ec);
      std::this_thread::sleep_for(hold_);
    }
  }

  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::string answer_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarnbeck::cli
