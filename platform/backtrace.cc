/*
 * Turns at most 64 stack frames into text; without symbols a frame still gets its line, as "?".
 */
#include "platform/backtrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace tarnbeck::platform {

std::string current_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += "  ";
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // The strings live in one block, so one free releases them.
  std::free(symbols);
  return out;
}

}  // namespace tarnbeck::platform
