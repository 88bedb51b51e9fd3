#include "core/transfer/sender/routine/retry_tasks.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "core/config/retry.h"

namespace tarnbeck::transfer {
namespace {

TEST(RetryErrorFromStatus, ClassifiesStatuses) {
  for (int s : {400, 401, 403, 404, 499})
    EXPECT_FALSE(retry_error_from_status(s, "x").retryable) << s;
  for (int s : {408, 429, 500, 503, 399})
    EXPECT_TRUE(retry_error_from_status(s, "x").retryable) << s;
  EXPECT_EQ(config::secs_to_durations(std::initializer_list<std::uint64_t>{}).max_attempts(), 1u);
}

}  // namespace
}  // namespace tarnbeck::transfer
