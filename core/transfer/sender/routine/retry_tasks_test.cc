#include "core/transfer/sender/routine/retry_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/config/retry.h"
#include "testing/run_sync.h"

namespace tarnbeck::transfer {
namespace {

TEST(RetryErrorFromStatus, ClassifiesStatuses) {
  for (int s : {400, 401, 403, 404, 499})
    EXPECT_FALSE(retry_error_from_status(s, "x").retryable) << s;
  for (int s : {408, 429, 500, 503, 399})
    EXPECT_TRUE(retry_error_from_status(s, "x").retryable) << s;
  EXPECT_EQ(config::secs_to_durations(std::initializer_list<std::uint64_t>{}).max_attempts(), 1u);
}

// One attempt's scripted outcome: 0 success, 1 retryable, 2 permanent.
boost::asio::awaitable<ChunkResult<std::uint64_t>> scripted_attempt(std::vector<int>* script,
                                                                    std::size_t* made) {
  const std::size_t n = (*made)++;
  const int outcome = n < script->size() ? (*script)[n] : 0;
  if (outcome == 1) co_return chunk_failure(ChunkError::retry(fmt::format("busy {}", n + 1)));
  if (outcome == 2)
    co_return chunk_failure(ChunkError::permanent(fmt::format("refused {}", n + 1)));
  co_return std::uint64_t{100 + n};
}

TEST(RetryChunkOp, AttemptsWaitsAndOutcomesUnderTheChunkSchedule) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<int> script;
    std::size_t attempts;
    std::vector<config::Nanos> waits;  // the delays handed to the jitter, in order
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first attempt succeeds", {0}, 1, {}, 100, ""},
      {"three retryable, then success",
       {1, 1, 1, 0},
       4,
       {seconds(1), seconds(3), seconds(10)},
       103,
       ""},
      {"four retryable: the fourth text",
       {1, 1, 1, 1, 0},
       4,
       {seconds(1), seconds(3), seconds(10)},
       std::nullopt,
       "busy 4"},
      {"permanent at once", {2, 0}, 1, {}, std::nullopt, "refused 1"},
      {"permanent after a retry", {1, 2, 0}, 2, {seconds(1)}, std::nullopt, "refused 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> script = c.script;
    std::size_t made = 0;
    std::vector<config::Nanos> waits;
    RetryJitter jitter = [&waits](config::Nanos d) {
      waits.push_back(d);
      return config::Nanos(0);
    };
    auto make_attempt = [&script, &made] { return scripted_attempt(&script, &made); };
    Result<std::uint64_t> r = testkit::run_sync(
        retry_with_backoff<std::uint64_t>(chunk_retry_schedule(), make_attempt, jitter));
    EXPECT_EQ(made, c.attempts);
    EXPECT_EQ(waits, c.waits);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
