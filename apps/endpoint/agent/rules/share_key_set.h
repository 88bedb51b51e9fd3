// OVERVIEW: the share key-set filter. Pure; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tarnbeck::agent {

// True when |first_field| followed by ":/" is not in |keys| ("C" -> "C:/").
bool missing_from_key_set(const std::set<std::string>& keys, std::string_view first_field);

}  // namespace tarnbeck::agent
