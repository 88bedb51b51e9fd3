// The calling thread's stack as text, one frame a line (glibc backtrace_symbols form), for
// diagnostics that must show who called.
#pragma once

#include <string>

namespace tarnbeck::platform {

std::string current_backtrace();

}  // namespace tarnbeck::platform
