/*
 * Checks a lock file through its whole life on a real temporary folder: created, refused to a
 * second taker, removed, and taken over when left behind.
 */
#include "platform/owner_lock_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace tarnbeck::platform {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

TEST(OwnerLockFileTest, SecondTakerFindsItHeldUntilRemoved) {
  testkit::TempDir dir;
  const auto path = dir.path() / "supervisor.lock";
  auto first = OwnerLockFile::try_take(path);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->lock.has_value());
  EXPECT_TRUE(first->created);
  ASSERT_TRUE(first->lock->write_content("4242"));
  EXPECT_EQ(read_text(path), "4242");

  // An flock belongs to the open file description, and each attempt opens its own, so two attempts
  // within one process conflict just as two processes would.
  auto second = OwnerLockFile::try_take(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->lock.has_value());
  EXPECT_EQ(second->previous, "4242");

  first->lock->remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto third = OwnerLockFile::try_take(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->lock.has_value());
  EXPECT_TRUE(third->created);
}

// The leftover is a plain file nobody has locked, so it is taken at once with its old text
// reported.
TEST(OwnerLockFileTest, LeftoverFileIsTakenWithItsContent) {
  testkit::TempDir dir;
  const auto path = dir.path() / "supervisor.lock";
  std::ofstream(path) << "99999999\n";
  auto taken = OwnerLockFile::try_take(path);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->lock.has_value());
  EXPECT_FALSE(taken->created);
  EXPECT_EQ(taken->previous, "99999999\n");
  // The new text is shorter than the old, so an exact match also proves the truncation.
  ASSERT_TRUE(taken->lock->write_content("12"));
  EXPECT_EQ(read_text(path), "12");
  taken->lock->release();
  EXPECT_EQ(read_text(path), "12");  // released, not removed
}

}  // namespace
}  // namespace tarnbeck::platform
