// OVERVIEW: the rule that calls a planned deletion "large": at least 20 files, and at least half
// of the files the last sync left in step. Both sync methods log such deletions before they go
// ahead (neither stops on one), each counting only the files among its planned paths.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::sync {

inline constexpr std::uint64_t kLargeDeletionMinFiles = 20;

// True when |planned_files| >= 20 and 2 × |planned_files| >= |previously_synced_files| (a
// doubling that overflows counts as true).
bool is_large_deletion(std::uint64_t planned_files, std::uint64_t previously_synced_files);

// How many of |paths| are files, |is_dir| telling the directories apart.
std::uint64_t count_file_deletions(const std::vector<std::string>& paths,
                                   const std::function<bool(std::string_view)>& is_dir);

}  // namespace tarnbeck::sync
