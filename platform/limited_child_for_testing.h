// OVERVIEW: a test's work run in a child process with fewer resources than the test itself, to
// show that the work needs no more than that: at most so many open files, a stack of at most so
// many bytes. For tests only.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnbeck::platform {

struct ChildLimits {
  std::uint64_t open_files = 0;   // 0: as the test's
  std::uint64_t stack_bytes = 0;  // 0: as the test's
};

// Runs |body| in a child process (a fork of the calling one) held to |limits|, and gives the
// child's exit status: |body|'s result, or 128 + the signal that ended it (a crash is not a
// failure the body reported), or 250 and above when the child could not be set up.
int run_in_limited_child_for_testing(const ChildLimits& limits, const std::function<int()>& body);

// The open-files limit that leaves the calling process |free| more descriptors (the lowest free
// numbers), for ChildLimits::open_files.
std::uint64_t open_files_leaving_for_testing(int free);

}  // namespace tarnbeck::platform
