// OVERVIEW: the names of the entries created directly in one directory while a watch is open,
// as the kernel reports them (inotify). For tests that must see a file that lives only for a
// moment, such as the temporary sibling of a file written atomically.
//
//   auto watch = CreatedNamesForTesting::open(dir);   // before the work
//   ... work that creates and renames files in |dir| ...
//   std::vector<std::string> names = watch->take();    // every name created since, in order
//
// The kernel queues each event before the call that caused it returns, so take() after the
// work sees every creation of that work. Not thread-safe; one user at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

class CreatedNamesForTesting {
 public:
  // Errors: kIo when the watch cannot be set up.
  static Result<std::unique_ptr<CreatedNamesForTesting>> open(const std::filesystem::path& dir);
  ~CreatedNamesForTesting();
  CreatedNamesForTesting(const CreatedNamesForTesting&) = delete;
  CreatedNamesForTesting& operator=(const CreatedNamesForTesting&) = delete;

  // The names created (or moved in) since open() or the last take().
  std::vector<std::string> take();

 private:
  explicit CreatedNamesForTesting(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarnbeck::platform
