// ASCII-only character helpers: case folding, case-insensitive comparison, hex digit values,
// splitting a line on blanks and spotting a drive designator.
// None of them looks at the locale; bytes outside A-Z, a-z and 0-9 are left as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck {

// |c| with A-Z mapped to a-z.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// |s| with A-Z mapped to a-z.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// True when |a| and |b| have the same length and differ at most in the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// True when |text| begins with a drive designator as a Windows path writes it: an ASCII letter
// and ":" ("C:", "C:x", "c:\\x"). Such a prefix is never a plain name, whatever this system
// allows in a file name.
constexpr bool starts_with_drive(std::string_view text) {
  return text.size() >= 2 &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':';
}

// The value of the hex digit |c| (0-9, a-f, A-F), or -1 when |c| is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields of |line| between runs of spaces and tabs, as in the kernel's /proc tables.
inline std::vector<std::string_view> split_blank_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace tarnbeck
