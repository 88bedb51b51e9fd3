/*
 * Exercises Result and Error together: small helpers produce and forward failures through EP_TRY
 * and EP_ASSIGN_OR_RETURN, and the tests check what reaches the caller. The other cases pin the
 * default-constructed state, move-only payloads, the order of wrapped context and the errno
 * mapping.
 */
#include "core/base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace tarnbeck {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error(Errc::kInvalidInput, "not positive");
  return v;
}

Result<int> doubled(int v) {
  // For v = -1 the macro returns here with the error moved out of the inner Result, so the
  // multiplication never runs.
  EP_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

Result<void> check(int v) {
  EP_TRY(parse_positive(v));
  return ok();
}

TEST(ResultTest, ValueErrorAndPropagation) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Errc::kInvalidInput);
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(0));
}

TEST(ResultTest, DefaultIsInternalError) {
  Result<std::string> r;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::kInternal);
  Result<void> v;
  EXPECT_FALSE(v);
}

TEST(ResultTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r);
  // On an rvalue Result, value() yields T&&, which moves the pointer out; the lvalue overload
  // would need a copy and not compile.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(ErrorTest, ContextReadsOutermostFirst) {
  Error e = Error(Errc::kNotFound, "no such file").wrap("open /a/b").wrap("load folder 'docs'");
  EXPECT_EQ(e.to_string(), "load folder 'docs': open /a/b: no such file");
}

TEST(ErrorTest, IoErrorMapsErrno) {
  EXPECT_EQ(io_error("open /x", ENOENT).code, Errc::kNotFound);
  EXPECT_EQ(io_error("open /x", EACCES).code, Errc::kPermission);
  EXPECT_EQ(io_error("write /x", ENOSPC).code, Errc::kIo);
  EXPECT_NE(io_error("open /x", ENOENT).message.find("open /x: "), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck
