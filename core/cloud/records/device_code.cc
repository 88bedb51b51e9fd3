/*
 * Reads the sign-in input that arrives outside the record codec: the OAuth callback's query and
 * the claims inside a token. It also prints credentials in debug output as present or absent only.
 * Query pieces are split first and decoded afterwards, so an escaped "&" or "=" stays part of its
 * value. The token parser sits in an unnamed namespace, which leaves
 * identity_claims_from_poll_answer, with its approval check, as the way in.
 */
#include "core/cloud/records/device_code.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/ascii.h"
#include "core/base/base64.h"
#include "core/base/redact.h"
#include "core/base/utf8.h"

namespace tarnbeck::cloud {
namespace {

// Form-urlencoded decoding of one name or value: "+" is a space, "%XX" a byte (a malformed
// escape stays as it is), each maximal invalid UTF-8 subpart becomes one U+FFFD.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 &&
               hex_digit_value(in[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A decoded "%2B" stays a plus, because output is
      // not scanned again.
      bytes += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair waits until all bytes are decoded, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

}  // namespace

void debug_credential_option(codec::DebugWriter& d, const std::optional<std::string>& secret) {
  if (!secret) {
    d.raw("None");
    return;
  }
  d.begin_tuple("Some");
  d.item();
  d.raw(kRedacted);
  d.end_tuple();
}

Result<OauthCallbackParams> read_oauth_callback_params(std::string_view query) {
  OauthCallbackParams p;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    std::optional<std::string>* slot = nullptr;
    if (name == "code") slot = &p.code;
    if (name == "state") slot = &p.state;
    if (name == "error") slot = &p.error;
    if (slot == nullptr) continue;
    // Presence counts, not content: "code=&code=x" is a duplicate although the first value is
    // empty.
    if (slot->has_value()) return Error(Errc::kInvalidInput, "duplicate field `" + name + "`");
    *slot = std::move(value);
  }
  return p;
}

namespace {

// The "sub" and "email" claims of a token of three full-stop-separated parts, read from its
// base64url middle part; none when it has another form. The signature is not checked.
std::optional<UnverifiedIdentityClaims> identity_claims_from_token(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // For "ab.cde.f", first is 2 and second is 6, so the 3 characters from position 3 are decoded:
  // "cde".
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  // The false turns off exceptions; malformed JSON comes back as a discarded value, tested next.
  nlohmann::json claims = nlohmann::json::parse(text, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  UnverifiedIdentityClaims out;
  // A missing or non-string claim leaves its field empty without rejecting the token; the type
  // test comes first because get would throw on another type.
  if (auto it = claims.find("sub"); it != claims.end() && it->is_string()) {
    out.sub = it->get<std::string>();
  }
  if (auto it = claims.find("email"); it != claims.end() && it->is_string()) {
    out.email = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<UnverifiedIdentityClaims> identity_claims_from_poll_answer(
    const DeviceCodePollResponse& answer) {
  if (!answer.approved()) return std::nullopt;
  // Both arms are views, so the token is not copied.
  return identity_claims_from_token(answer.token.has_value() ? std::string_view(*answer.token)
                                                             : std::string_view());
}

}  // namespace tarnbeck::cloud
