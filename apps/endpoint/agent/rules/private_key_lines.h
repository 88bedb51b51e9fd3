// OVERVIEW: keeping private keys out of support logs: the line test and the filter. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnbeck::agent {

// True when |line| does not contain "PRIVATE KEY" (case-sensitive).
bool line_has_no_private_key(std::string_view line);
// Drops every line that contains "PRIVATE KEY" from |text| when it contains the phrase at all;
// the kept lines are joined with line feeds.
std::string drop_private_key_lines(std::string_view text);

}  // namespace tarnbeck::agent
