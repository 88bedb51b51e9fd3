/*
 * Reads standard input one byte at a time up to a line feed, with terminal echo switched off
 * around the loop when asked.
 */
#include "platform/terminal_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnbeck::platform {

Result<std::optional<std::string>> read_stdin_line(bool hide_echo) {
  termios saved{};
  bool restored_needed = false;
  if (hide_echo && ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restored_needed = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  bool any = false;
  int err = 0;
  for (;;) {
    char c = 0;
    // One byte per call, so that nothing after the line feed is taken from whoever reads the
    // descriptor next.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (restored_needed) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (err != 0) return io_error("read standard input", err);
  // An empty line has set |any| by its line feed, so it comes back as an empty string, not as
  // none.
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace tarnbeck::platform
