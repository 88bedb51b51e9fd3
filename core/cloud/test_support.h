// Helpers for the cloud client's tests: running a coroutine to completion, capturing log
// lines, and one cloud stand-in shared by the tests of a program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/cloud_stand_in.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cloud::testing {

using testkit::run_sync;

// The API client's targets at debug level, everything else of ours at info.
class LogCapture : public testkit::LogCapture {
 public:
  LogCapture() : testkit::LogCapture("tarnbeck_core::api=debug,tarnbeck=info") {}
};

// One stand-in per test program, reset before every test.
class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cloud_) {
      auto started = testkit::CloudStandIn::start();
      ASSERT_TRUE(started) << started.error().to_string();
      cloud_ = std::move(*started);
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

  // Stopped at the program's end, which also removes its folder.
  static inline std::unique_ptr<testkit::CloudStandIn> cloud_;
};

}  // namespace tarnbeck::cloud::testing
