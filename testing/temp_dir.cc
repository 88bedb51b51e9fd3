/*
 * Makes a randomly named folder per object and deletes it on destruction; also finds the source
 * root.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <random>
#include <string>

namespace tarnbeck::testkit {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
  std::random_device rd;
  for (;;) {
    path_ = root / ("tarnbeck-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False for a name that already exists, so two objects never share a folder and a new name is
    // drawn.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path source_dir() {
  const char* dir = std::getenv("TARNBECK_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

}  // namespace tarnbeck::testkit
