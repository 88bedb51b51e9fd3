// OVERVIEW: the text spellings every JSON writer, error text and debug form of this codebase
// shares: JSON string escaping, integers in full, and the two float notations (the JSON/error
// notation and the debug notation).
//
// All functions append to |out| and never fail. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnbeck::codec {

// The quoted string forms that share the JSON escapes.
enum class QuotedForm : std::uint8_t {
  // JSON (every writer, and the canonical text that signatures cover: its bytes never change).
  kJson,
  // A TOML basic string: the same, and DEL (0x7f) as \u007f, which TOML does not allow raw.
  kTomlBasic,
};

// Appends |s| as a JSON string literal (or the |form| given), quotes included. Escapes \"
// \\ \n \r \t \b \f, the other bytes below 0x20 as \u00XX (lower-case hex); every other
// byte, non-ASCII UTF-8 included, is copied as it is. |s| is taken to be valid UTF-8.
void append_json_string(std::string& out, std::string_view s, QuotedForm form = QuotedForm::kJson);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// The shortest text that reads back as |v|, in the JSON notation: integral values get ".0"
// ("1.0", "1000.0"), decimal notation for 1e-5 <= |v| < 1e16, otherwise exponent form without
// a plus sign or leading zeros ("1e16", "1.5e-7", "-2.5e300"). Zero is "0.0" or "-0.0".
// Non-finite values have no JSON spelling: the JSON writer writes null for them instead, and
// this function writes "NaN", "inf" or "-inf".
void append_f64(std::string& out, double v);

// The shortest round-trip text of |v| in the debug notation: decimal with at least one
// fractional digit ("1.0", "0.5") for 1e-4 <= |v| < 1e16 and zero, otherwise exponent form
// ("1e16", "1e-5", "1.5e-7"); "NaN", "inf", "-inf".
void append_f64_debug(std::string& out, double v);

// Appends |s| as a quoted debug string: "..." with \" \\ \n \r \t \0 escaped, other control
// characters and DEL as \u{XX} (lower-case hex, no leading zeros); everything else as is.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace tarnbeck::codec
