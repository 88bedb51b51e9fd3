#include "platform/dir_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <vector>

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
  EXPECT_EQ((*watcher)->watch_count_for_testing(), 3u);  // root, a, a/b

  std::ofstream(dir / "outside" / "deep" / "f") << "x";
  EXPECT_EQ(got.wait_for(1, 300ms), 0u) << "a linked folder is not watched";

  std::ofstream(dir / "root" / "a" / "b" / "f") << "x";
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
  for (int i = 0; i < 200 && (*watcher)->watch_count_for_testing() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ((*watcher)->watch_count_for_testing(), 2u);
  got.clear();
  std::ofstream(dir / "root" / "new" / "f") << "x";
  EXPECT_GE(got.wait_for(1, 2000ms), 1u);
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
