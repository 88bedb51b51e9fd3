#include "core/base/async/thread_group.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/async/channel.h"
#include "core/base/async/thread_bridge.h"

namespace tarnbeck {
namespace {

TEST(ThreadGroup, ThreadFailureIsKeptWithItsName) {
  ThreadGroup threads;
  auto started = threads.start(
      "disk reader", [](std::stop_token) { throw std::runtime_error("read buffer lost"); });
  ASSERT_TRUE(started) << started.error().message;
  threads.join();
  std::vector<Error> failures = threads.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, Errc::kInternal);
  EXPECT_EQ(failures[0].message, "read buffer lost");
  EXPECT_EQ(failures[0].to_string(), "thread 'disk reader': read buffer lost");
  EXPECT_EQ(ThreadGroup::live(), 0u);
}

// A group dropped while its threads still wait leaves none running: one thread waits on a
// channel that its stop function closes, one waits for its stop token.
TEST(ThreadGroup, DroppingTheGroupEndsAndJoinsWaitingThreads) {
  auto ch = std::make_shared<Channel<int>>(1);
  auto seen = std::make_shared<std::optional<int>>();
  {
    ThreadGroup threads;
    threads.on_stop([ch] { ch->close(); });
    ASSERT_TRUE(threads.start("channel reader", [ch, seen](std::stop_token) {
      *seen = receive_on_thread(*ch);
      while (receive_on_thread(*ch)) {
      }
    }));
    ASSERT_TRUE(threads.start("token waiter", [](std::stop_token token) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, token, [] { return false; });
    }));
    ASSERT_TRUE(ch->try_send(7));
    EXPECT_GE(ThreadGroup::live(), 1u);
  }
  EXPECT_EQ(ThreadGroup::live(), 0u);
  EXPECT_EQ(*seen, std::optional<int>(7));
}

TEST(ThreadGroup, StopFunctionAddedAfterStopRunsAtOnce) {
  ThreadGroup threads;
  threads.stop();
  bool ran = false;
  threads.on_stop([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnbeck
