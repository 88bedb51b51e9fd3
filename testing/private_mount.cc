/*
 * Runs one gtest case again in a child process under unshare and judges it by the child's printed
 * output, not its exit status. The public functions differ only in the flags and the namespace
 * name they pass on. The child must see child_env set and go on to the test body, or it would
 * start a child in turn.
 */
#include "testing/private_mount.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarnbeck::testkit {
namespace {

std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

// |flags|: unshare's, |what|: the namespace, for the skip's reason.
void rerun_under_unshare(const char* flags, const char* what, const char* child_env,
                         const char* test_name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) GTEST_SKIP() << "cannot find the test program: " << ec.message();
  // 2>&1 puts unshare's own error into out, which becomes the skip reason below.
  const std::string out =
      run_and_capture(std::string(child_env) + "=1 unshare " + flags + " '" + self.string() +
                      "' --gtest_filter=" + test_name + " 2>&1");
  if (out.find("[==========]") == std::string::npos) {
    GTEST_SKIP() << "no " << what << " namespace here (unshare " << flags << "): " << out;
  }
  // Checked before the pass line, because a skipped test counts as "0 tests" passed and would fail
  // there.
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace

void rerun_in_private_mount_namespace(const char* child_env, const char* test_name) {
  rerun_under_unshare("-rm", "mount", child_env, test_name);
}

void rerun_in_private_network_namespace(const char* child_env, const char* test_name) {
  rerun_under_unshare("-rn", "network", child_env, test_name);
}

void rerun_in_private_uts_namespace(const char* child_env, const char* test_name) {
  rerun_under_unshare("-ru", "UTS", child_env, test_name);
}

}  // namespace tarnbeck::testkit
