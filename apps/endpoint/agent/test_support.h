// Test helpers of the agent's unit tests: a log capture and running a coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::testing {

// Sends the log to a file for the lifetime of the capture, the agent's targets at debug.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.path() / "log.txt";
    EXPECT_TRUE(install_log_output(LogOutput{path_, LogColor::kNever, true}));
    EXPECT_TRUE(set_log_filter("tarnbeck=debug"));
  }
  ~LogCapture() {
    (void)install_log_output(LogOutput{});
    (void)set_log_filter("tarnbeck=info");
  }
  std::vector<std::string> lines() const {
    flush_log();
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  testkit::TempDir dir_;
  std::filesystem::path path_;
};

// Runs |task| on a fresh io_context until it completes and returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace tarnbeck::agent::testing
