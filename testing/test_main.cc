// The main function of every GoogleTest program.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::signal(SIGPIPE, SIG_IGN);  // tests close sockets under their peers on purpose
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
