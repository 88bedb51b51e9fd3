// OVERVIEW: environment lookups passed in as values, so location rules, defaults and tuning
// overrides can be tested without touching the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace tarnbeck::config {

// Returns the raw bytes of a variable, or none when it is not present. Must be callable from
// any thread when used by the process-wide defaults.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (std::getenv).
EnvLookup process_env();

// A fixed table, for tests and for callers that captured the environment.
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

// The variable's value when it is present and valid UTF-8; variables read "as text" treat an
// invalid value like an absent one.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

// True when the variable is present at all, whatever its value.
bool env_present(const EnvLookup& env, std::string_view name);

// Kept under this name for the callers that spell it config::is_valid_utf8.
using ::tarnbeck::is_valid_utf8;

// Removes leading and trailing white space (ASCII and the Unicode White_Space characters that
// occur in practice: NBSP, U+2000..U+200A, U+2028/9, U+202F, U+205F, U+3000, U+0085, U+1680).
std::string_view trim_white_space(std::string_view s);

}  // namespace tarnbeck::config
