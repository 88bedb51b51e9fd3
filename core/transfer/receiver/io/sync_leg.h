// OVERVIEW: ids of folder-sync legs as the receiver checks them before it records a proof.
//
// A sync pair has two legs: the forward leg's id is the pair id, the reverse leg's id is the
// pair id followed by ":reverse".
#pragma once

#include <string>
#include <string_view>

namespace tarnbeck::transfer {

// 1 to 256 bytes, no "/", no "\" and no two dots in a row.
bool is_acceptable_leg_id(std::string_view id);

// The other leg's id: without ":reverse" when |id| is longer than 7 bytes and ends with it,
// else |id| + ":reverse".
std::string counterpart_leg_id(std::string_view id);

// True when both ids are acceptable and |leg| is |pair| or counterpart_leg_id(|pair|).
bool leg_belongs_to_pair(std::string_view pair, std::string_view leg);

}  // namespace tarnbeck::transfer
