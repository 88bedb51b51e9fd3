// Lines the agent prints for people (not log lines): each is written whole and flushed.
#pragma once

#include <string_view>

namespace tarnbeck::agent {

void print_line(std::string_view line);      // standard output
void print_err_line(std::string_view line);  // standard error

}  // namespace tarnbeck::agent
