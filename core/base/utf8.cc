/*
 * Validates and repairs UTF-8 with one shared decoding step, so the yes/no check, the error text
 * and the lossy decoding agree on where each bad sequence starts and ends. The step judges a
 * single position; the public loops then stop, describe or replace. Each pass advances by at least
 * one byte or ends the loop.
 */
#include "core/base/utf8.h"

#include <cstdint>

namespace tarnbeck {
namespace {

// Exactly one of the three outcomes is set in a Step returned by step().
struct Step {
  std::size_t width = 0;    // > 0: a valid character of this many bytes
  std::size_t bad = 0;      // > 0: an invalid sequence of this many bytes
  bool incomplete = false;  // the input ends inside a sequence
};

bool cont(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// REQUIRES: |i| is below s.size(), since the first byte is read unchecked.
Step step(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = at(i);
  if (first < 0x80) return {1, 0, false};
  std::size_t width = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the last branch, as do stray
  // continuation bytes and bytes above 0xF4.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    // Only the second byte has a narrowed range: after E0 it excludes overlong forms, after ED
    // surrogates, after F0 overlong forms again, and after F4 values above U+10FFFF.
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, 0, true};
    const std::uint8_t b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : cont(b);
    // The offending byte is not counted, so it is examined afresh: E2 82 'x' gives bad = 2 and the
    // 'x' survives.
    if (!ok) return {0, k, false};
  }
  return {width, 0, false};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = step(bytes, i);
    if (st.width > 0) {
      i += st.width;
      continue;
    }
    if (st.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(st.bad) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step(bytes, i);
    if (st.width == 0) return false;
    i += st.width;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = step(bytes, i);
    if (st.width > 0) {
      out.append(bytes.substr(i, st.width));
      i += st.width;
    } else if (st.incomplete) {
      out += kReplacement;
      break;
    } else {
      out += kReplacement;
      i += st.bad;
    }
  }
  return out;
}

}  // namespace tarnbeck
