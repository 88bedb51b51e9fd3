// OVERVIEW: masking of secrets in text that is about to be logged, shown or reported.
//
// Secrets never reach a log line: tokens, passwords, private keys and the credentials inside
// presigned object-store URLs are replaced by the marker "<redacted>" before a line is written.
// The narrow helpers apply one rule each and keep everything else byte for byte, for lines whose
// exact form matters; redact_secrets applies all rules to free text such as an error message or
// a response body.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnbeck {

inline constexpr std::string_view kRedacted = "<redacted>";

// A secret value shown in a log line: at most its first four characters, and those only when
// the secret is at least 16 characters long, then "<redacted>". "abc_0123456789abcdefXYZ" ->
// "abc_<redacted>"; "hunter2" -> "<redacted>"; "" -> "<redacted>".
std::string mask_secret(std::string_view secret);

// Replaces the value of the first "token=" query parameter (up to the next "&", or the end) with
// "<redacted>"; the rest of the address stays. Without "token=" the address is returned as is.
// "wss://h/ws?token=abc&v=2" -> "wss://h/ws?token=<redacted>&v=2".
std::string redact_url_token(std::string_view address);

// Replaces the values of every "X-Amz-Signature=", "X-Amz-Credential=" and
// "X-Amz-Security-Token=" parameter, up to the next "&", double quote, backslash or white
// space, with "<redacted>". Scheme, host, path and the other parameters stay.
std::string redact_presigned_credentials(std::string_view text);

// Replaces the value of every member |name| in a JSON text with the JSON string "<redacted>";
// the rest of the text stays byte for byte. Works on text that is not well-formed JSON too:
// the name may stand with or without quotes, and a value cut off by the end of the text is
// masked to the end. A null value stays null; a string, number, literal, array or object is
// replaced whole. `{"encryptionKey":"k1","x":1}` -> `{"encryptionKey":"<redacted>","x":1}`.
std::string redact_json_member(std::string_view text, std::string_view name);

// In every white-space-separated word that starts with "http://" or "https://" and holds a
// "?", replaces everything after the first "?" with "<redacted>". The white space stays.
std::string redact_url_queries(std::string_view text);

// Masks every secret it recognises in free text:
//  - the body of a PEM block whose label contains "PRIVATE KEY" (the BEGIN and END lines stay;
//    a block without its END line is masked to the end of the text);
//  - the whole query of an http(s) or ws(s) URL that carries a signature or credential
//    (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token, X-Goog-Signature, Signature,
//    sig): "https://b.example/o?X-Amz-Signature=..." -> "https://b.example/o?<redacted>";
//  - any remaining X-Amz-Signature/X-Amz-Credential value (as redact_presigned_credentials);
//  - "Bearer <token>" (any letter case) -> "Bearer <redacted>";
//  - JSON Web Tokens ("eyJ....") -> "<redacted>";
//  - the value after a secret-named key followed by "=" or ":" (keys ending in token, secret,
//    password, passwd, private_key, secret_key, api_key, their "-" and unseparated spellings, and
//    authorization; any letter case; the key may be quoted as in JSON): `"token": "abc"` ->
//    `"token": "<redacted>"`, "password=abc&x=1" -> "password=<redacted>&x=1". A JSON null,
//    true or false value stays.
std::string redact_secrets(std::string_view text);

}  // namespace tarnbeck
