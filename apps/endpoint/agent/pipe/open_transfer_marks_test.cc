#include "apps/endpoint/agent/pipe/open_transfer_marks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::agent::pipe {
namespace {

namespace fs = std::filesystem;

// Marks written by one run are the leftovers of the next; the run's own marks are not.
TEST(OpenTransferMarksTest, LeftoversAreTheMarksOfAnEarlierRun) {
  testkit::TempDir dir;
  auto first = OpenTransferMarks::load(dir.path());
  EXPECT_TRUE(first->leftovers().empty());
  ASSERT_TRUE(first->open("3f1c7a52-0d4e-4b7e-9a55-2f0e8c1d6b9a"));
  ASSERT_TRUE(first->open("t-2"));
  first->close("t-2");
  first->close("t-never-opened");  // already gone: nothing to report
  EXPECT_TRUE(first->leftovers().empty());
  EXPECT_FALSE(first->open("../escape"));
  EXPECT_FALSE(first->open(""));

  // Names that are no transfer id, and folders, are not ours.
  std::ofstream(first->dir() / "notes.txt") << "x";
  fs::create_directory(first->dir() / "t-folder");

  auto second = OpenTransferMarks::load(dir.path());
  EXPECT_EQ(second->leftovers(),
            (std::vector<std::string>{"3f1c7a52-0d4e-4b7e-9a55-2f0e8c1d6b9a"}));
  ASSERT_TRUE(second->open("t-3"));
  EXPECT_EQ(second->leftovers().size(), 1u);
  second->settle("3f1c7a52-0d4e-4b7e-9a55-2f0e8c1d6b9a");
  EXPECT_TRUE(second->leftovers().empty());
  EXPECT_FALSE(fs::exists(second->dir() / "3f1c7a52-0d4e-4b7e-9a55-2f0e8c1d6b9a"));
  EXPECT_TRUE(fs::exists(second->dir() / "t-3"));
  EXPECT_TRUE(fs::exists(second->dir() / "notes.txt"));
}

// A mark that cannot be written says why, in the system's words.
TEST(OpenTransferMarksTest, AMarkThatCannotBeWrittenNamesTheSystemsReason) {
  testkit::TempDir dir;
  auto marks = OpenTransferMarks::load(dir.path());
  ASSERT_TRUE(marks->open("t-1"));
  fs::create_directory(marks->dir() / "t-2");
  const Result<void> made = marks->open("t-2");
  ASSERT_FALSE(made);
  EXPECT_NE(
      made.error().to_string().find(std::error_code(EISDIR, std::generic_category()).message()),
      std::string::npos)
      << made.error().to_string();
}

TEST(OpenTransferMarksTest, MissingDirectoryHasNoLeftovers) {
  testkit::TempDir dir;
  auto marks = OpenTransferMarks::load(dir / "nope");
  EXPECT_TRUE(marks->leftovers().empty());
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
