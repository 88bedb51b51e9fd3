/*
 * Tests spawned tasks and their handles on a local io_context that the test thread drives itself,
 * so no locks or sleeps are needed. Small coroutines supply the ways a task can wait, return an
 * error or throw. A test spawns them, starts a joiner through start(), and runs the context with
 * poll() or run(); the joiner's slot can be dereferenced once it has finished. The SpawnTest cases
 * have no handle to look at, so they send the log to a temporary file and search its text.
 */
#include "core/base/async/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/async/notify.h"
#include "core/base/async/test_util.h"
#include "core/base/log.h"
#include "testing/temp_dir.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

// Gives the wait's own Error if it fails, so an aborted task of this kind may end by returning
// rather than by throwing.
asio::awaitable<Result<int>> wait_then(Notify* n, int value) {
  auto r = co_await n->wait();
  if (!r) co_return std::move(r).error();
  co_return value;
}

asio::awaitable<Result<int>> wait_forever_on_timer() {
  auto ex = co_await asio::this_coro::executor;
  // Far longer than a test runs, so in practice cancellation or destruction ends the wait.
  asio::steady_timer t(ex, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);  // throws operation_aborted when aborted
  co_return 1;
}

asio::awaitable<Result<int>> throws() {
  // Suspends once, so the exception leaves from a resumed coroutine rather than from its first
  // step.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

// Takes a pointer so the test keeps the handle for is_finished() or a second join; the handle must
// outlive this coroutine's use of it.
template <class T>
asio::awaitable<Result<T>> join(TaskHandle<T>* h) {
  co_return co_await h->join();
}

TEST(TaskTest, JoinGivesTheResult) {
  asio::io_context io;
  Notify n;
  auto h = spawn_task(io.get_executor(), wait_then(&n, 42), "answer");
  auto r = start(io, join(&h));
  // poll() runs what is ready and returns, leaving both the task and its joiner suspended.
  io.poll();
  EXPECT_FALSE(h.is_finished());
  n.notify_one();
  io.run();
  EXPECT_TRUE(h.is_finished());
  // The slot is a shared_ptr to an optional Result: *r is the optional, **r the Result and ***r
  // the int.
  ASSERT_TRUE(**r);
  EXPECT_EQ(***r, 42);
  // run() stopped the context when it ran out of work; without restart() the next run() would
  // return at once.
  io.restart();
  auto again = start(io, join(&h));
  io.run();
  EXPECT_EQ((*again)->error().message, "task result already taken");
}

TEST(TaskTest, AbortEndsAWaitingTask) {
  for (int which = 0; which < 2; ++which) {
    asio::io_context io;
    Notify n;
    TaskHandle<int> h = which == 0
                            ? spawn_task(io.get_executor(), wait_then(&n, 1), "notify")
                            : spawn_task(io.get_executor(), wait_forever_on_timer(), "timer");
    // Brings the task to its wait first, so the abort has to end an operation in progress.
    io.poll();
    h.abort();
    auto r = start(io, join(&h));
    io.run();
    ASSERT_FALSE(**r);
    // The message is not compared: an Error the task returns is kept as it is, while an escaped
    // cancellation becomes "task aborted".
    EXPECT_EQ((*r)->error().code, Errc::kCancelled) << which;
    EXPECT_FALSE(n.has_permit());
  }
}

TEST(TaskTest, AbortBeforeStartAndAfterFinish) {
  asio::io_context io;
  auto h = spawn_task(io.get_executor(), wait_forever_on_timer(), "early");
  // Sets the aborted flag now, but the cancellation is posted to the strand and waits for run().
  h.abort();  // the task has not run yet
  auto r = start(io, join(&h));
  io.run();
  EXPECT_EQ((*r)->error().message, "task aborted");
  h.abort();  // finished: nothing happens
}

TEST(TaskTest, EscapedExceptionBecomesAnError) {
  asio::io_context io;
  auto h = spawn_task(io.get_executor(), throws(), "thrower");
  auto r = start(io, join(&h));
  io.run();
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().code, Errc::kInternal);
  EXPECT_EQ((*r)->error().message, "boom");
}

// A task whose io_context goes while it waits is finished as abandoned, so a coroutine joining
// it there goes with the io_context instead of being kept by the task it waits for.
TEST(TaskTest, AJoinerOfATaskWhoseIoContextGoesGoesWithIt) {
  auto token = std::make_shared<int>(0);
  // Watches the joiner's frame: the token is moved into it, so this expires when the frame is
  // destroyed.
  std::weak_ptr<int> held_by_joiner = token;
  {
    asio::io_context io;
    auto h = spawn_task(io.get_executor(), wait_forever_on_timer(), "left waiting");
    // Handle and token are parameters, not captures: parameters live in the coroutine frame, while
    // the lambda is a temporary gone after this statement.
    start(io, [](TaskHandle<int> h, std::shared_ptr<int> token) -> asio::awaitable<void> {
      (void)co_await h.join();
    }(std::move(h), std::move(token)));
    io.poll();
    ASSERT_FALSE(held_by_joiner.expired());
  }
  EXPECT_TRUE(held_by_joiner.expired());
}

TEST(TaskTest, DroppingTheHandleDetachesUnlessAsked) {
  asio::io_context io;
  Notify n;
  int finished = 0;
  auto body = [](Notify* n, int* finished) -> asio::awaitable<void> {
    auto r = co_await n->wait();
    // A cancelled wait does not count, so the aborted task leaves the counter alone.
    if (r) ++*finished;
  };
  { auto detached = spawn_task(io.get_executor(), body(&n, &finished), "detached"); }
  {
    auto aborted = spawn_task(io.get_executor(), body(&n, &finished), "aborted");
    aborted.set_abort_on_drop(true);
  }
  io.poll();
  n.notify_one();
  // A second notification, so the aborted task would also be counted if it were still waiting; the
  // total stays 1.
  n.notify_one();
  io.run();
  EXPECT_EQ(finished, 1);
}

asio::awaitable<Result<void>> fails() {
  co_await asio::post(asio::use_awaitable);
  co_return Error(Errc::kIo, "disk full");
}

asio::awaitable<void> throws_void() {
  co_await asio::post(asio::use_awaitable);
  throw std::logic_error("bad state");
}

TEST(SpawnTest, DetachedFailuresAreLogged) {
  testkit::TempDir dir;
  ASSERT_TRUE(install_log_output(LogOutput{.file = dir.path() / "log"}));
  asio::io_context io;
  spawn_detached(io.get_executor(), fails(), "writer");
  spawn_detached(io.get_executor(), throws_void(), "checker");
  io.run();  // nothing escapes into run()
  flush_log();
  ASSERT_TRUE(install_log_output(LogOutput{}));
  std::ifstream in(dir.path() / "log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ERROR tarnbeck::async: task 'writer' failed: disk full"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("ERROR tarnbeck::async: task 'checker' failed: bad state"),
            std::string::npos)
      << text.str();
}

asio::awaitable<void> aborted_void() {
  co_await asio::post(asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Reports cancellation as a returned Error, where aborted_void throws it; both must be logged as
// cancelled.
asio::awaitable<Result<void>> cancelled_result() {
  co_await asio::post(asio::use_awaitable);
  co_return Error(Errc::kCancelled, "stopped");
}

// Names given as literals and tasks started on a strand log like the others; a cancelled task
// is a debug line, never an error line.
TEST(SpawnTest, StaticNamesOnAStrandLogFailuresAndCancellationAtDebug) {
  testkit::TempDir dir;
  ASSERT_TRUE(install_log_output(LogOutput{.file = dir.path() / "log"}));
  // The filter outlives this test, so it is saved here and put back after the run.
  const LogFilter previous = current_log_filter();
  ASSERT_TRUE(set_log_filter("tarnbeck::async=debug"));
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  spawn_detached(strand, fails(), "strand writer");
  spawn_detached(strand, throws_void(), "strand checker");
  spawn_detached(strand, aborted_void(), "aborted reader");
  spawn_detached(strand, cancelled_result(), "stopped reader");
  io.run();
  flush_log();
  set_log_filter(previous);
  ASSERT_TRUE(install_log_output(LogOutput{}));
  std::ifstream in(dir.path() / "log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  for (const char* expected : {
           "ERROR tarnbeck::async: task 'strand writer' failed: disk full",
           "ERROR tarnbeck::async: task 'strand checker' failed: bad state",
           "DEBUG tarnbeck::async: task 'aborted reader' cancelled: cancelled",
           "DEBUG tarnbeck::async: task 'stopped reader' cancelled: stopped",
       }) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // Finding the debug lines would not rule out an extra error line for the same task.
  EXPECT_EQ(log.find("ERROR tarnbeck::async: task 'aborted reader'"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR tarnbeck::async: task 'stopped reader'"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnbeck
