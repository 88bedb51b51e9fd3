// OVERVIEW: small TOML text helpers that need no parser types: value spelling for the writers,
// and the one-key probe of the location rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::config {

// A TOML basic string in double quotes: the JSON escapes (codec/json_text.h) and DEL as \u007f.
std::string toml_quote(std::string_view s);
// A bare key when it is made of A-Z a-z 0-9 _ -, else a quoted key.
std::string toml_key(std::string_view key);
// An array of strings: "[]" / "[\"a\"]" on one line; two or more elements one per line,
// indented by four spaces and each followed by a comma.
std::string toml_string_array(const std::vector<std::string>& items);

// True when |text| parses as TOML and its top-level |key| is a string that is not blank after
// trimming white space. Any failure is false.
bool toml_has_nonblank_string(std::string_view text, std::string_view key);

}  // namespace tarnbeck::config
