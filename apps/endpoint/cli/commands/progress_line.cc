/*
 * Passes progress text to err_ in the form terminal_ selects, with open_ recording whether end()
 * owes a line feed and last_ holding the text that repeats are compared with.
 */
#include "apps/endpoint/cli/commands/progress_line.h"

namespace tarnbeck::cli {

void ProgressLine::show(std::string_view text) {
  if (terminal_) {
    err_("\r" + std::string(text));
    open_ = true;
    return;
  }
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text == last_) return;
  last_ = text;
  err_(std::string(text) + "\n");
}

void ProgressLine::finish(std::string_view text) {
  open_ = false;
  if (!terminal_) {
    while (!text.empty() && text.front() == '\r') text.remove_prefix(1);
    // Forgotten, so an equal update afterwards prints again.
    last_.clear();
  }
  if (!text.empty()) err_(text);
}

void ProgressLine::end() {
  if (open_) err_("\n");
  open_ = false;
  last_.clear();
}

}  // namespace tarnbeck::cli
