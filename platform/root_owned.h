// OVERVIEW: whether a program is safe to start with root rights: nobody but root can replace it.
#pragma once

#include <filesystem>

namespace tarnbeck::platform {

// True when |program| (links followed) is a regular file owned by root and writable by neither
// its group nor others, and the directory that holds it is the same: owned by root, writable by
// neither group nor others. Any failure to tell reads as false. Thread-safe.
bool only_root_can_change(const std::filesystem::path& program);

}  // namespace tarnbeck::platform
