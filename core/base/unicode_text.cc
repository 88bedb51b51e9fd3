/*
 * Normalises and lower-cases UTF-8 by converting it to ICU's UTF-16 strings and back. Non-ASCII
 * input is repaired by utf8_lossy first, except in is_nfc, which refuses invalid bytes. When ICU
 * fails, normalisation returns the repaired text unnormalised instead of reporting an error.
 */
#include "core/base/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/base/utf8.h"

namespace tarnbeck {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU's instances are process-wide singletons, safe to share between threads.
const icu::Normalizer2* nfc() {
  // ICU calls do nothing when the status already holds a failure, so it must start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string normalize(const icu::Normalizer2* n, std::string_view text) {
  if (is_ascii(text)) return std::string(text);  // ASCII is its own NFC and NFD
  std::string valid = utf8_lossy(text);
  if (n == nullptr) return valid;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(from_utf8(valid), status);
  if (U_FAILURE(status)) return valid;
  return to_utf8(out);
}

}  // namespace

std::string normalize_nfc(std::string_view text) { return normalize(nfc(), text); }

std::string normalize_nfd(std::string_view text) { return normalize(nfd(), text); }

bool is_nfc(std::string_view text) {
  // Must come before the conversion, which would turn bad bytes into U+FFFD and hide them.
  if (!is_valid_utf8(text)) return false;
  const icu::Normalizer2* n = nfc();
  // Matches normalize_nfc, which returns valid text unchanged when there is no normaliser.
  if (n == nullptr) return true;
  UErrorCode status = U_ZERO_ERROR;
  bool yes = n->isNormalized(from_utf8(text), status);
  return U_SUCCESS(status) && yes;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(utf8_lossy(text));
  // The root locale keeps results independent of the machine's language; Turkish rules would map
  // "I" to a dotless i.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

}  // namespace tarnbeck
