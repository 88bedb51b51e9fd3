// OVERVIEW: the processes of this machine as /proc shows them: their ids and their arguments.
// Used to find the left-over programs of an installation that is being removed.
//
// Every function is thread-safe and keeps no state. A process that ends while it is looked at
// is simply missing from the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnbeck::platform {

// The ids of the processes visible in /proc, in no particular order.
std::vector<std::uint32_t> list_process_ids();

// The arguments of |pid| (argv[0] included) from /proc/<pid>/cmdline; none when the process is
// gone or its arguments cannot be read (a kernel thread has none: an empty list).
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// The files |pid| holds open, as the targets of its /proc/<pid>/fd links (sockets and pipes
// included in their "socket:[n]" form); empty when they cannot be read.
std::vector<std::string> process_open_files(std::uint32_t pid);

}  // namespace tarnbeck::platform
