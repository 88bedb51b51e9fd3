#include "platform/limited_child_for_testing.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace tarnbeck::platform {
namespace {

bool lower(int resource, std::uint64_t to) {
  if (to == 0) return true;
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(to);
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

int run_in_limited_child_for_testing(const ChildLimits& limits, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 255;
  if (child == 0) {
    if (!lower(RLIMIT_NOFILE, limits.open_files) || !lower(RLIMIT_STACK, limits.stack_bytes)) {
      ::_exit(254);
    }
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 253;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint64_t open_files_leaving_for_testing(int free) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(e.path().filename().string()));
  }
  for (int n = 0;; ++n) {
    if (!open.contains(n) && --free == 0) return static_cast<std::uint64_t>(n) + 1;
  }
}

}  // namespace tarnbeck::platform
