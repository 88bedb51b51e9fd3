/*
 * Tests a file name against a fixed sequence of rules and renders the first failure as text. The
 * check works on bytes and fills in only the error field that belongs to the failing rule, which
 * is the field to_string then reads. The order of the tests is part of the result, because a name
 * that breaks several rules reports just one.
 */
#include "core/transfer/common/portable_name.h"

#include <fmt/format.h>

#include <array>

#include "core/base/utf8.h"

namespace tarnbeck::transfer {
namespace {

using Kind = PortableNameError::Kind;

// Changes a to z only, independent of locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects a stem already in upper case. The size test keeps "COM10" acceptable, and the digit
// range does the same for "LPT0".
bool reserved_stem(const std::string& stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (stem == r) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool forbidden(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would count
  // as control characters and names such as "café" would be refused.
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '|';
}

}  // namespace

std::string PortableNameError::to_string() const {
  switch (kind) {
    case Kind::kEmpty:
      return "Empty";
    case Kind::kPathSeparator:
      return "PathSeparator";
    case Kind::kReservedDeviceName:
      return "ReservedDeviceName(\"" + stem + "\")";
    case Kind::kForbiddenChar: {
      std::string shown;
      switch (character) {
        case '\t':
          shown = "\\t";
          break;
        case '\n':
          shown = "\\n";
          break;
        case '\r':
          shown = "\\r";
          break;
        case '\0':
          shown = "\\0";
          break;
        case '\'':
          shown = "\\'";
          break;
        default:
          if (character < 0x20 || character == 0x7F) {
            shown = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(character));
          } else {
            append_utf8(shown, character);
          }
      }
      return "ForbiddenChar('" + shown + "')";
    }
    case Kind::kTrailingDotOrSpace:
      return "TrailingDotOrSpace";
    case Kind::kTooLong:
      return "TooLong { len: " + std::to_string(len) + " }";
  }
  // Reached only if |kind| holds a value outside the enumerators.
  return "Empty";
}

std::optional<PortableNameError> check_portable_file_name(std::string_view name,
                                                          bool windows_rules) {
  PortableNameError e;
  // A fresh error already has the kind kEmpty.
  if (name.empty()) return e;
  if (name.size() >= 256) {
    e.kind = Kind::kTooLong;
    e.len = name.size();
    return e;
  }
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    e.kind = Kind::kPathSeparator;
    return e;
  }
  if (!windows_rules) return std::nullopt;
  // Without a dot, find gives npos and substr takes the whole name. "aux.tar.gz" is cut at its
  // first dot and gives "AUX".
  std::string stem = ascii_upper(name.substr(0, name.find('.')));
  if (reserved_stem(stem)) {
    e.kind = Kind::kReservedDeviceName;
    e.stem = std::move(stem);
    return e;
  }
  // "CON:" passes the stem test, since its stem includes the colon, and is caught here.
  for (char c : name) {
    if (forbidden(c)) {
      e.kind = Kind::kForbiddenChar;
      e.character = static_cast<unsigned char>(c);
      return e;
    }
  }
  // back() needs a non-empty name, which the first test guarantees.
  if (name.back() == '.' || name.back() == ' ') {
    e.kind = Kind::kTrailingDotOrSpace;
    return e;
  }
  return std::nullopt;
}

}  // namespace tarnbeck::transfer
