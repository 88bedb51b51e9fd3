// Helpers for the cloud client's tests: running a coroutine to completion, capturing log
// lines, and one cloud stand-in shared by the tests of a program.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cloud::testing {

// Runs |op| on a fresh io_context until it completes and returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Sends the log to a file for the lifetime of the capture, with the API client's targets at
// debug level.
class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.path() / "log.txt";
    EXPECT_TRUE(install_log_output(LogOutput{path_, LogColor::kNever, true}));
    EXPECT_TRUE(set_log_filter("tarnbeck_core::api=debug,tarnbeck=info"));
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
  // Lines that contain |needle|.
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

// One stand-in per test program, reset before every test.
class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cloud_) {
      auto started = testkit::CloudStandIn::start();
      ASSERT_TRUE(started) << started.error().to_string();
      cloud_ = std::move(*started).release();
    }
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->reset());
  }
  testkit::CloudStandIn& cloud() { return *cloud_; }

  // The journal entries since the reset.
  std::vector<nlohmann::json> requests() {
    auto j = cloud_->journal();
    EXPECT_TRUE(j) << j.error().to_string();
    std::vector<nlohmann::json> out;
    if (j) {
      for (auto& e : *j) out.push_back(e);
    }
    return out;
  }

  static inline testkit::CloudStandIn* cloud_ = nullptr;
};

}  // namespace tarnbeck::cloud::testing
