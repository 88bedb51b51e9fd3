// OVERVIEW: Unicode normalisation and case mapping of UTF-8 text (ICU underneath).
//
// Invalid UTF-8 is first replaced by U+FFFD, so every function returns valid UTF-8. All
// functions are thread-safe and keep no state of their own.
#pragma once

#include <string>
#include <string_view>

namespace tarnbeck {

// Canonical composition (NFC), not the compatibility form.
std::string normalize_nfc(std::string_view text);
// Canonical decomposition (NFD).
std::string normalize_nfd(std::string_view text);
// True when |text| is valid UTF-8 and already in NFC.
bool is_nfc(std::string_view text);
// The full Unicode lower-case mapping in the root locale: one character may become several
// (U+0130 becomes "i̇") and a capital sigma at the end of a word becomes a final sigma.
std::string unicode_lower(std::string_view text);

}  // namespace tarnbeck
