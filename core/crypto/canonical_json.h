// The canonical JSON text of a value, the form in which JSON content is signed: no whitespace,
// object members sorted by the UTF-8 bytes of their names, integers in plain decimal, floats in
// the shortest digits that read back to the same double (plain with a ".0" for whole values
// from 1e-5 up to 1e16, scientific outside), and a fixed set of string escapes
// (\" \\ \b \t \n \f \r, other control characters as \u00xx, everything else as raw UTF-8).
// Signers elsewhere produce the same bytes, so this writer must never change its output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarnbeck::crypto {

std::string canonical_json(const nlohmann::json& value);
void append_canonical_json(std::string& out, const nlohmann::json& value);
// Appends |text| as a JSON string with the canonical escapes: those of every JSON writer of the
// tree (codec::append_json_string).
void append_canonical_string(std::string& out, std::string_view text);

}  // namespace tarnbeck::crypto
