// A share fixture on real temporary folders for the serving tests:
//   <tmp>/share          the share "s1" (a second share "s2" at <tmp>/other)
//   <tmp>/shared         a sibling whose name begins with the share's
//   <tmp>/outside        a folder outside every share, holding secret.txt
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/protocols/serving/share_paths.h"
#include "testing/temp_dir.h"

namespace tarnbeck::protocols::testsupport {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShareFixture : public ::testing::Test {
 protected:
  ShareFixture() {
    share_ = tmp_ / "share";
    other_ = tmp_ / "other";
    outside_ = tmp_ / "outside";
    fs::create_directories(share_);
    fs::create_directories(other_);
    fs::create_directories(outside_);
    fs::create_directories(tmp_ / "shared");
    write_file(outside_ / "secret.txt", "secret");
    write_file(tmp_ / "shared" / "sibling.txt", "sibling");
    shares_.emplace("s1", p2p::LocalShare{"s1", "Share", share_.string()});
    shares_.emplace("s2", p2p::LocalShare{"s2", "Other", other_.string()});
  }

  testkit::TempDir tmp_;
  fs::path share_, other_, outside_;
  ShareMap shares_;
};

}  // namespace tarnbeck::protocols::testsupport
