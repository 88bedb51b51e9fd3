// OVERVIEW: whether a program is safe to start with root rights: nobody but root can replace it.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnbeck::platform {

// The canonical path of |program| (links followed) when it is a regular file owned by root and
// writable by neither its group nor others, and every directory above it up to "/" is owned by
// root and writable by neither group nor others, unless it has the sticky bit (as /tmp), in which
// only an entry's owner (root here) can rename or remove it. Otherwise none; any failure to tell
// reads as none. Start exactly the path returned: a link to it, or any path through a link, may
// be changed later by whoever owns that link. Thread-safe.
std::optional<std::filesystem::path> root_only_program(const std::filesystem::path& program);

// True when root_only_program gives a path.
bool only_root_can_change(const std::filesystem::path& program);

}  // namespace tarnbeck::platform
