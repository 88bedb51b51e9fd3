// OVERVIEW: a progress line on standard error. On a terminal each update rewrites the line in
// place (a carriage return, then the text); elsewhere (a pipe, a log file) each update that
// differs from the one before is a line of its own, ended by a line feed, so what follows never
// runs into it.
//
//   ProgressLine line(ctx.err, stderr_is_terminal);
//   line.show("  3/9 chunks  96.0M  4.0M/s   ");
//   line.finish("\rTransfer complete: ...\n");   // written as is on a terminal
//   line.end();                                  // or: a line feed after the last update
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnbeck::cli {

class ProgressLine {
 public:
  ProgressLine(std::function<void(std::string_view)> err, bool terminal)
      : err_(std::move(err)), terminal_(terminal) {}

  // |text| without its leading carriage return; blanks at its end only clear what a longer
  // line left on a terminal.
  void show(std::string_view text);
  // What follows the last update: |text| as given on a terminal (where it may begin with a
  // carriage return to take the line's place); elsewhere without that carriage return, and
  // nothing when that leaves it empty.
  void finish(std::string_view text);
  // Ends the line shown last, so that what follows starts a line of its own.
  void end();

 private:
  std::function<void(std::string_view)> err_;
  bool terminal_;
  bool open_ = false;  // a line is shown on the terminal and not ended yet
  std::string last_;
};

}  // namespace tarnbeck::cli
