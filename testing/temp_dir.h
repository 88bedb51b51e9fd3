// A fresh temporary folder for one test, removed with everything in it at destruction.
#pragma once

#include <filesystem>

namespace tarnbeck::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The repository root (for fixtures kept beside the code).
std::filesystem::path source_dir();

}  // namespace tarnbeck::testkit
