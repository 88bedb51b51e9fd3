// The main function of every GoogleTest program.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::signal(SIGPIPE, SIG_IGN);  // tests close sockets under their peers on purpose
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  // A program whose tests passed but where some skipped ends with 77, which CTest shows as
  // skipped (SKIP_RETURN_CODE), so a skip never passes unseen.
  if (failed == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return failed;
}
