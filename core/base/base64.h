// OVERVIEW: Base64 text for bytes, read strictly.
//
// Two forms: standard Base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, padded with "=" to
// a multiple of four characters), used for public keys and sealed values; and base64url without
// padding (RFC 4648 section 5: "-" and "_" in place of "+" and "/"), used by JSON Web Tokens.
//
// Decoding accepts only the canonical encoding, so every byte string has exactly one accepted
// text. Refused: characters outside the form's alphabet (the other form's "-"/"_" or "+"/"/"
// included), white space and line breaks anywhere, missing or surplus padding, padding in the
// middle, and a last character whose unused low bits are not zero. Lenient decoders accept
// several of these; a value compared or hashed as text must not have two spellings.
#pragma once

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace tarnbeck {

std::string base64_encode(ByteSpan bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// Errors: kInvalidInput with a message naming the fault ("invalid base64 length",
// "invalid base64 character at offset N", "invalid base64 padding",
// "non-canonical base64: trailing bits are not zero").
Result<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteSpan bytes);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(as_bytes(bytes));
}

// Strict unpadded base64url: a text containing "=" is refused, as is a length of 4n+1.
// Errors: kInvalidInput as for base64_decode.
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace tarnbeck
