// OVERVIEW: the query string of a local API request as name/value pairs, decoded the way
// browsers encode forms: "+" is a space, "%XY" a byte; a "%" not followed by two hex digits is
// kept as it is; bytes that do not form UTF-8 read as U+FFFD.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::agent::web {

// Decodes |query| (the text after "?", without it) into the pairs whose names are among
// |fields|, the names the request reads; any other name is skipped, however often it comes.
// Error (kInvalidInput), the text of a 400 answer: a name of |fields| given twice ("Failed to
// deserialize query string: duplicate field `name`").
Result<std::map<std::string, std::string>> parse_query(
    std::string_view query, std::initializer_list<std::string_view> fields);

}  // namespace tarnbeck::agent::web
