#include "core/base/async/blocking_job.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;

// Runs |job| through run_blocking_job on a pool of one thread and returns what the caller sees.
Result<Result<int>> run_job(std::function<Result<int>()> job, const char* what) {
  asio::io_context io;
  BlockingPool pool(1, 4);
  auto slot = testkit::start(io, run_blocking_job(pool, std::move(job), what));
  io.run();
  EXPECT_TRUE(slot->has_value());
  return std::move(**slot);
}

struct NotAnException {};

TEST(RunBlockingJobTest, KeepsTheJobsOwnOutcomeApartFromAnEscapedException) {
  struct Case {
    const char* name;
    std::function<Result<int>()> job;
    const char* what;
    bool threw;
    std::string text;  // the failure text, outer or inner; empty for a value
  };
  const Case cases[] = {
      {"value", [] { return Result<int>(7); }, "task failed", false, ""},
      {"job error", [] { return Result<int>(Error(Errc::kIo, "disk gone")); }, "task failed", false,
       "disk gone"},
      {"std exception", []() -> Result<int> { throw std::runtime_error("boom"); },
       "chunk task join failed", true, "chunk task join failed: boom"},
      {"other exception", []() -> Result<int> { throw NotAnException{}; }, "task failed", true,
       "task failed: unknown failure"},
      {"no prefix", []() -> Result<int> { throw std::runtime_error("boom"); }, "", true, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Result<int>> got = run_job(c.job, c.what);
    ASSERT_EQ(!got, c.threw);
    if (c.threw) {
      EXPECT_EQ(got.error().code, Errc::kInternal);
      EXPECT_EQ(got.error().message, c.text);
    } else if (c.text.empty()) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, 7);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().code, Errc::kIo);
      EXPECT_EQ((*got).error().message, c.text);
    }
    // The flattened form: one Result, the job's own failure or the escaped exception's.
    asio::io_context io;
    BlockingPool pool(1, 4);
    auto flat = testkit::start(io, run_blocking_result(pool, c.job, c.what));
    io.run();
    ASSERT_TRUE(flat->has_value());
    const Result<int>& one = **flat;
    if (c.text.empty()) {
      ASSERT_TRUE(one);
      EXPECT_EQ(*one, 7);
    } else {
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().code, c.threw ? Errc::kInternal : Errc::kIo);
      EXPECT_EQ(one.error().message, c.text);
    }
  }
}

// The fault hook makes the named jobs throw, before they run; the others run as they are.
TEST(RunBlockingJobTest, FaultHookThrowsForTheJobsItNames) {
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "hash task") throw std::runtime_error("injected");
  });
  bool ran = false;
  Result<Result<int>> hashed = run_job(
      [&ran] {
        ran = true;
        return Result<int>(1);
      },
      "hash task");
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().message, "hash task: injected");
  EXPECT_FALSE(ran);
  EXPECT_EQ(**run_job([] { return Result<int>(7); }, "other task"), 7);

  // A label apart from the message prefix.
  asio::io_context io;
  BlockingPool pool(1, 4);
  auto slot = testkit::start(io, run_blocking_job(
                                     pool, [] { return 1; }, "", "hash task"));
  io.run();
  ASSERT_TRUE(slot->has_value());
  ASSERT_FALSE(**slot);
  EXPECT_EQ((**slot).error().message, "injected");

  set_blocking_job_fault_for_testing(nullptr);
  EXPECT_EQ(**run_job([] { return Result<int>(7); }, "hash task"), 7);
}

}  // namespace
}  // namespace tarnbeck
