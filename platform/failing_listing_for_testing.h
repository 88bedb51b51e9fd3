// OVERVIEW: a folder whose listing fails part way through, as one on a failing disk or a network
// file system does: the folder opens, the first entries are read, then reading the next ones
// fails. For tests only, in a library of its own (tarnbeck_platform_failing_listing_for_testing):
// it replaces the C library's readdir in the whole program that links it, and hands every other
// listing on unchanged.
//
//   platform::FailingListingForTesting failing(dir / "photos", 2);
//   auto listed = list_folder(dir / "photos");  // "." and ".." (or two names), then EIO
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>

namespace tarnbeck::platform {

// While alive, every listing of |dir| (the folder itself, however it was opened, in any thread)
// gives its first |entries| entries ("." and ".." count) and then fails with |error|.
class FailingListingForTesting {
 public:
  FailingListingForTesting(const std::filesystem::path& dir, std::size_t entries, int error = EIO);
  ~FailingListingForTesting();
  FailingListingForTesting(const FailingListingForTesting&) = delete;
  FailingListingForTesting& operator=(const FailingListingForTesting&) = delete;

  // How many listings reached the failure so far.
  std::size_t failures() const;
};

}  // namespace tarnbeck::platform
