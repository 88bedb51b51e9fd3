#include "core/protocols/serving/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include "core/base/utf8.h"

namespace tarnbeck::protocols {
namespace {

// The C library's Unicode tables through a UTF-8 locale, made once.
locale_t unicode_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    auto c = static_cast<unsigned char>(valid[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    i += len;
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" + COMBINING DOT ABOVE
      out += 'i';
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, lower_one(cp));
  }
  return out;
}

}  // namespace tarnbeck::protocols
