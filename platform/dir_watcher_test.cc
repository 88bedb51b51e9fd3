/*
 * Runs real watchers over temporary trees, checking coverage by the watch count or the returned
 * error, and delivery through Collector. The callback stores notices on the watcher's thread while
 * the test thread waits for them. Collector is declared before the watcher in each test, so the
 * watcher is destroyed first and its thread is joined before the mutex and the notices go away.
 */
#include "platform/dir_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/failing_listing_for_testing.h"
#include "platform/limited_child_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects notices from the watcher's thread.
class Collector {
 public:
  DirWatchCallback callback() {
    return [this](DirWatchNotice n) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::move(n));
      cv_.notify_all();
    };
  }
  // Waits up to |limit| for at least |count| notices; returns how many arrived.
  std::size_t wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before any wait, so notices that came earlier count
    // at once. On a timeout the caller gets the smaller number, which may be 0.
    cv_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
    return notices_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    notices_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DirWatchNotice> notices_;
};

TEST(DirWatcher, OneWatchPerDirectoryNeverThroughLinks) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root" / "a" / "b");
  fs::create_directories(dir / "outside" / "deep");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "link");
  Collector got;
  auto watcher = DirWatcher::create(got.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_tree(dir / "root"));
  // Following the link would add outside and outside/deep and give 5.
  EXPECT_EQ((*watcher)->watch_count_for_testing(), 3u);  // root, a, a/b

  std::ofstream(dir / "outside" / "deep" / "f") << "x";
  // Has to come before the write in a/b: notices pile up in the collector, so a later check for 0
  // would count that write too. Passing takes the full 300 ms.
  EXPECT_EQ(got.wait_for(1, 300ms), 0u) << "a linked folder is not watched";

  std::ofstream(dir / "root" / "a" / "b" / "f") << "x";
  // At least one, as a single write to a new file can give separate create, modify and close
  // records.
  EXPECT_GE(got.wait_for(1, 2000ms), 1u);
}

TEST(DirWatcher, DirectoriesCreatedLaterAreWatched) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root");
  Collector got;
  auto watcher = DirWatcher::create(got.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_tree(dir / "root"));
  fs::create_directories(dir / "root" / "new");
  ASSERT_GE(got.wait_for(1, 2000ms), 1u);
  // Waits at most about 200 x 5 ms = 1 s for the second watch.
  for (int i = 0; i < 200 && (*watcher)->watch_count_for_testing() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ((*watcher)->watch_count_for_testing(), 2u);
  // Drops the notice of the new folder itself, so the next wait can only be met by something
  // later.
  got.clear();
  std::ofstream(dir / "root" / "new" / "f") << "x";
  EXPECT_GE(got.wait_for(1, 2000ms), 1u);
}

// A folder of the tree that cannot be listed whole fails the watch, so that the caller looks at
// the tree another way: the folders below it that the listing did not give are not watched.
TEST(DirWatcher, AFolderThatCannotBeListedFailsTheWatch) {
  testkit::TempDir dir;
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(dir / "root" / d);
  {
    // Its listing fails part way.
    Collector got;
    auto watcher = DirWatcher::create(got.callback());
    ASSERT_TRUE(watcher);
    platform::FailingListingForTesting failing(dir / "root", 3);
    auto watched = (*watcher)->watch_tree(dir / "root");
    EXPECT_EQ(failing.failures(), 1u);
    ASSERT_FALSE(watched) << (*watcher)->watch_count_for_testing() << " watches";
    // kIo marks a failed listing; a watch that could not be added would give kUnavailable.
    EXPECT_EQ(watched.error().code, Errc::kIo);
    EXPECT_EQ(watched.error().message,
              "cannot list " + (dir / "root").string() + ": Input/output error");
  }
  // It cannot be opened: no file descriptor is left for the folders deep down.
  fs::path deep = dir / "deep";
  // add_tree() keeps a listing open at each level while it goes down, so deep and the 12 folders
  // below it need 13 descriptors at once, more than the child is left.
  for (int i = 0; i < 12; ++i) deep /= "d";
  fs::create_directories(deep);
  const int status =
      run_in_limited_child_for_testing({.open_files = open_files_leaving_for_testing(6)}, [&] {
        Collector got;
        auto watcher = DirWatcher::create(got.callback());
        if (!watcher) return 3;
        auto watched = (*watcher)->watch_tree(dir / "deep");
        if (watched) return 1;
        if (watched.error().code == Errc::kIo &&
            watched.error().message.starts_with("cannot list ") &&
            watched.error().message.ends_with(": Too many open files")) {
          return 0;
        }
        std::fprintf(stderr, "watch: %s\n", watched.error().to_string().c_str());
        return 2;
      });
  EXPECT_EQ(status, 0);
}

TEST(DirWatcher, MissingRootIsNotFound) {
  testkit::TempDir dir;
  Collector got;
  auto watcher = DirWatcher::create(got.callback());
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch_tree(dir / "missing");
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().code, Errc::kNotFound);
}

}  // namespace
}  // namespace tarnbeck::platform
