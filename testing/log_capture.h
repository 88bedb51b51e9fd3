// Captures the process's log lines in a file for the lifetime of the capture, so tests can
// assert on what was logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.h"
#include "testing/temp_dir.h"

namespace tarnbeck::testkit {

class LogCapture {
 public:
  // |filter| is a directive list ("tarnbeck=debug"); the default filter returns afterwards.
  explicit LogCapture(std::string_view filter = "tarnbeck=debug") {
    path_ = dir_.path() / "log.txt";
    EXPECT_TRUE(install_log_output(LogOutput{path_, LogColor::kNever, true}));
    EXPECT_TRUE(set_log_filter(filter));
  }
  ~LogCapture() {
    (void)install_log_output(LogOutput{});
    (void)set_log_filter("tarnbeck=info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace tarnbeck::testkit
