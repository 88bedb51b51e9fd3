/*
 * Checks that into_result() keeps a value and converts an error through to_error(), for a value
 * type and for void.
 */
#include "core/base/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::expected_test {

struct DiskError {
  int errno_value = 0;
};

// Has to stay in DiskError's namespace, where the into_result() template finds it through its
// argument.
Error to_error(const DiskError& e) {
  return Error(Errc::kIo, "errno " + std::to_string(e.errno_value));
}

Expected<int, DiskError> read_count(bool ok) {
  if (!ok) return std::unexpected(DiskError{28});
  return 7;
}

Expected<void, DiskError> sync(bool ok) {
  if (!ok) return std::unexpected(DiskError{5});
  // Empty braces give the success state, since the void form has no value to carry.
  return {};
}

TEST(ExpectedTest, IntoResultCarriesTheValueOrTheConvertedError) {
  Result<int> good = into_result(read_count(true));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = into_result(read_count(false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Errc::kIo);
  EXPECT_EQ(bad.error().message, "errno 28");
  EXPECT_TRUE(into_result(sync(true)));
  Result<void> failed = into_result(sync(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "errno 5");
}

}  // namespace tarnbeck::expected_test
