/*
 * Checks schedule lengths, jitter bounds, the retry loop and the sorting of HTTP statuses. The
 * loop tests hand retry_with_schedule scripted attempts that count their own calls, and run it on
 * a local io_context until no work is left. run_loop replaces the jitter with a recorder that
 * returns zero, so its tests see the nominal delays without sleeping; one further test keeps the
 * default jitter and the real timer.
 */
#include "core/config/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace tarnbeck::config {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RetryScheduleTest, DelaysAndAttempts) {
  auto list = secs_to_durations({1, 3, 10});
  EXPECT_EQ(list.max_attempts(), 4u);
  EXPECT_EQ(backoff_delay(list, 0), Nanos(1s));
  EXPECT_EQ(backoff_delay(list, 2), Nanos(10s));
  // Three delays have indexes 0 to 2, so the failure of the fourth and last attempt, index 3, has
  // no wait.
  EXPECT_EQ(backoff_delay(list, 3), std::nullopt);
  EXPECT_EQ(RetrySchedule::from_delays({}).max_attempts(), 1u);
}

TEST(RetryScheduleTest, JitterIsSeededAndInRange) {
  std::mt19937_64 a(42), b(42);
  std::vector<Nanos> first, second;
  for (auto d : {Nanos(1s), Nanos(3s), Nanos(10s)}) {
    first.push_back(jittered_delay(d, a));
    second.push_back(jittered_delay(d, b));
  }
  EXPECT_EQ(first, second);  // the same seed gives the same sequence
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    auto j = jittered_delay(Nanos(10s), rng);
    EXPECT_GE(j, Nanos(5s));
    EXPECT_LE(j, Nanos(10s));
    // Half of 1 ns rounds down to 0, so both 0 and 1 are valid; half of 7 ns rounds down to 3, the
    // lower bound checked below.
    auto one = jittered_delay(Nanos(1), rng);
    EXPECT_TRUE(one == Nanos(0) || one == Nanos(1));
    EXPECT_GE(jittered_delay(Nanos(7), rng), Nanos(3));
  }
  // Two generators with one seed: if the zero delay had drawn from the first, their next values
  // would differ.
  std::mt19937_64 untouched(1), probe(1);
  EXPECT_EQ(jittered_delay(Nanos(0), untouched), Nanos(0));
  EXPECT_EQ(untouched(), probe());  // no draw for a zero delay
  // Both ends are reachable.
  struct Fixed {
    std::uint64_t v;
    std::uint64_t operator()() { return v; }
  };
  // For 10 ns the half is 5 and the draw is taken modulo 6, so a draw of 0 gives 5 and a draw of 5
  // gives 10.
  Fixed low{0}, high{5};
  EXPECT_EQ(jittered_delay(Nanos(10), low), Nanos(5));
  EXPECT_EQ(jittered_delay(Nanos(10), high), Nanos(10));
}

// One attempt: fails with the scripted kind until |succeed_at|.
asio::awaitable<AttemptResult<int, std::string>> scripted_attempt(int* calls, int succeed_at,
                                                                  bool permanent) {
  // The attempt's number from 0 goes into the payload, so a test can tell which attempt's result
  // the loop returned.
  int n = (*calls)++;
  if (n == succeed_at) co_return AttemptResult<int, std::string>(std::in_place_index<0>, n);
  auto err = permanent ? RetryError<std::string>::permanent("p" + std::to_string(n))
                       : RetryError<std::string>::retryable("r" + std::to_string(n));
  co_return AttemptResult<int, std::string>(std::in_place_index<1>, err);
}

struct LoopResult {
  RetryResult<int, std::string> result;
  int calls = 0;
  std::vector<Nanos> waits;
};

LoopResult run_loop(RetrySchedule schedule, int succeed_at, bool permanent) {
  asio::io_context io;
  LoopResult out;
  // A default-constructed result would hold the int 0 and look like a success at attempt 0; this
  // marks a loop that never finished.
  out.result = RetryResult<int, std::string>(std::in_place_index<1>, "unset");
  int* calls = &out.calls;
  auto* waits = &out.waits;
  JitterFn jitter = [waits](Nanos d) {
    waits->push_back(d);
    // The loop starts its timer only for a positive wait, so zero moves straight on to the next
    // attempt.
    return Nanos(0);
  };
  auto make = [calls, succeed_at, permanent] {
    return scripted_attempt(calls, succeed_at, permanent);
  };
  asio::co_spawn(io, retry_with_schedule<int, std::string>(schedule, make, jitter),
                 [&](std::exception_ptr, RetryResult<int, std::string> r) { out.result = r; });
  io.run();
  return out;
}

TEST(RetryLoopTest, AttemptsWaitsAndResults) {
  auto three = secs_to_durations({1, 3, 10});
  // 99 lies past the last attempt, so no attempt succeeds and the loop ends with the payload of
  // attempt 3.
  auto exhausted = run_loop(three, 99, false);
  EXPECT_EQ(exhausted.calls, 4);
  EXPECT_EQ(exhausted.waits, (std::vector<Nanos>{1s, 3s, 10s}));
  EXPECT_EQ(std::get<1>(exhausted.result), "r3");

  auto empty = run_loop(RetrySchedule::from_delays({}), 99, false);
  EXPECT_EQ(empty.calls, 1);
  EXPECT_TRUE(empty.waits.empty());

  auto permanent = run_loop(three, 99, true);
  EXPECT_EQ(permanent.calls, 1);
  EXPECT_TRUE(permanent.waits.empty());
  EXPECT_EQ(std::get<1>(permanent.result), "p0");

  // Attempts 0 and 1 fail and attempt 2 succeeds, which makes three calls.
  auto later = run_loop(three, 2, false);
  EXPECT_EQ(later.calls, 3);
  EXPECT_EQ(std::get<0>(later.result), 2);
}

TEST(RetryLoopTest, RealTimerWaits) {
  asio::io_context io;
  int calls = 0;
  RetryResult<int, std::string> out(std::in_place_index<1>, "unset");
  auto make = [&calls] { return scripted_attempt(&calls, 99, false); };
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io, retry_with_schedule<int, std::string>(RetrySchedule::from_delays({2ms, 2ms}), make),
      [&](std::exception_ptr, RetryResult<int, std::string> r) { out = std::move(r); });
  io.run();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(std::get<1>(out), "r2");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);  // two waits of at least 1 ms
}

TEST(RetryLoopTest, HttpClassification) {
  EXPECT_EQ(classify_http_status(std::nullopt), HttpRetryKind::kRetryable);
  EXPECT_EQ(classify_http_status(204), HttpRetryKind::kSuccess);
  EXPECT_EQ(classify_http_status(413), HttpRetryKind::kPermanent);
  for (int s : {408, 429, 500, 503, 302}) {
    EXPECT_EQ(classify_http_status(s), HttpRetryKind::kRetryable) << s;
  }
}

}  // namespace
}  // namespace tarnbeck::config
