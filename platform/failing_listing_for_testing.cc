/*
 * Defines readdir and closedir for the whole program, so calls land here before going on to the
 * next definition, found by dlsym. The constructor notes one folder by device and inode in a
 * single mutex-guarded record; readdir matches open listings against it and counts the entries
 * given per DIR*. A second instance overwrites that record and destroying either one clears it, so
 * only one should be alive at a time.
 */
#include "platform/failing_listing_for_testing.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace tarnbeck::platform {
namespace {

struct Armed {
  bool on = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t entries = 0;
  int error = 0;
  std::map<DIR*, std::size_t> given;  // entries handed out per open listing of the folder
  std::size_t failures = 0;
};

std::mutex& armed_mutex() {
  static std::mutex mu;
  return mu;
}

Armed& armed() {
  static Armed a;
  return a;
}

using ReaddirFn = struct dirent* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);

ReaddirFn real_readdir() {
  static const auto fn = reinterpret_cast<ReaddirFn>(::dlsym(RTLD_NEXT, "readdir"));
  return fn;
}

ClosedirFn real_closedir() {
  static const auto fn = reinterpret_cast<ClosedirFn>(::dlsym(RTLD_NEXT, "closedir"));
  return fn;
}

}  // namespace

FailingListingForTesting::FailingListingForTesting(const std::filesystem::path& dir,
                                                   std::size_t entries, int error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) std::abort();
  std::lock_guard lock(armed_mutex());
  armed() = Armed{true, st.st_dev, st.st_ino, entries, error, {}, 0};
}

FailingListingForTesting::~FailingListingForTesting() {
  std::lock_guard lock(armed_mutex());
  armed() = Armed{};
}

std::size_t FailingListingForTesting::failures() const {
  std::lock_guard lock(armed_mutex());
  return armed().failures;
}

}  // namespace tarnbeck::platform

using tarnbeck::platform::armed;
using tarnbeck::platform::armed_mutex;

extern "C" struct dirent* readdir(DIR* dir) {
  {
    std::lock_guard lock(armed_mutex());
    auto& a = armed();
    struct stat st {};
    if (a.on && ::fstat(::dirfd(dir), &st) == 0 && st.st_dev == a.device && st.st_ino == a.inode) {
      std::size_t& given = a.given[dir];
      // With |entries| 2, the first two calls pass through and raise given to 2; the third finds 2
      // >= 2 and returns null with errno set, which is how readdir tells an error from the end.
      if (given >= a.entries) {
        ++a.failures;
        errno = a.error;
        return nullptr;
      }
      ++given;
    }
  }
  return tarnbeck::platform::real_readdir()(dir);
}

extern "C" int closedir(DIR* dir) {
  {
    std::lock_guard lock(armed_mutex());
    // A later opendir may get the same DIR* address; without the erase it would start with the old
    // count.
    armed().given.erase(dir);
  }
  return tarnbeck::platform::real_closedir()(dir);
}
