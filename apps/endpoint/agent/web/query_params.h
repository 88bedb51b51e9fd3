// OVERVIEW: the query string of a local API request as name/value pairs, decoded the way
// browsers encode forms: "+" is a space, "%XY" a byte; a "%" not followed by two hex digits is
// kept as it is. A name given twice keeps its last value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::agent::web {

// Decodes |query| (the text after "?", without it). Errors: kInvalidInput when a decoded name
// or value is not UTF-8 ("Failed to deserialize query string: invalid UTF-8").
Result<std::map<std::string, std::string>> parse_query(std::string_view query);

}  // namespace tarnbeck::agent::web
