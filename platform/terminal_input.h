// OVERVIEW: reading one line of standard input, optionally without echo on a terminal (for
// secrets typed by hand).
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::platform {

// Reads up to the next line feed (not included); a carriage return before it is kept. None at
// the end of input with nothing read. With |hide_echo| and a terminal on standard input, the
// terminal's echo is off while reading and restored afterwards (a line feed then goes to
// standard error, since the user's own one was not shown).
// Errors: kIo when standard input cannot be read.
Result<std::optional<std::string>> read_stdin_line(bool hide_echo);

}  // namespace tarnbeck::platform
