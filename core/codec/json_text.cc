#include "core/codec/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnbeck::codec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal digits of |v| (finite, non-zero, positive) and the decimal exponent
// of the first digit: v = 0.d1d2d3... * 10^(point).
struct Digits {
  char digits[24];
  int length = 0;
  int point = 0;  // position of the decimal point counted from the first digit
};

Digits shortest_digits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  const char* end = res.ptr;
  int exp10 = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.length++] = *p;
  }
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  d.point = exp10 + 1;
  return d;
}

void append_decimal(std::string& out, const Digits& d) {
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, d.length);
  } else if (d.point >= d.length) {
    out.append(d.digits, d.length);
    out.append(static_cast<size_t>(d.point - d.length), '0');
    out += ".0";
  } else {
    out.append(d.digits, d.point);
    out += '.';
    out.append(d.digits + d.point, d.length - d.point);
  }
}

void append_exponent(std::string& out, const Digits& d) {
  out += d.digits[0];
  if (d.length > 1) {
    out += '.';
    out.append(d.digits + 1, d.length - 1);
  }
  out += 'e';
  append_i64(out, d.point - 1);
}

bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return true;
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, QuotedForm form) {
  const bool escape_del = form == QuotedForm::kTomlBasic;
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c != 0x7f || !escape_del)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_f64(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (v < 0) out += '-';
  Digits d = shortest_digits(std::fabs(v));
  if (d.point > -5 && d.point <= 16) {
    append_decimal(out, d);
  } else {
    append_exponent(out, d);
  }
}

void append_f64_debug(std::string& out, double v) {
  if (append_special(out, v)) return;
  if (v < 0) out += '-';
  double a = std::fabs(v);
  Digits d = shortest_digits(a);
  if (a >= 1e-4 && a < 1e16) {
    append_decimal(out, d);
  } else {
    append_exponent(out, d);
  }
}

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace tarnbeck::codec
