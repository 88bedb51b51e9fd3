#include "core/codec/reader.h"

#include <charconv>
#include <cmath>

#include "core/base/ascii.h"
#include "core/base/utf8.h"
#include "core/codec/json_text.h"

namespace tarnbeck::codec {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr char kControlInString[] =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

std::string describe_number(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::kUnsigned:
      s = "integer `";
      append_u64(s, n.u);
      break;
    case Number::kSigned:
      s = "integer `";
      append_i64(s, n.i);
      break;
    case Number::kFloat:
      s = "floating point `";
      append_f64(s, n.f);
      break;
  }
  s += '`';
  return s;
}

std::string describe_names(const char* const* names, size_t count) {
  std::string s;
  if (count == 0) return "there are no variants";
  if (count > 2) s = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += count == 2 ? " or " : ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

bool Reader::fail_at(const char* at, std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = at;
  }
  return false;
}

bool Reader::fail(std::string message) { return fail_at(p_, std::move(message)); }

void Reader::failed_inside_key(std::string_view key) {
  if (!track_path_ || !failed_) return;
  std::string path(key);
  if (!path_.empty() && path_.front() != '[') path += '.';
  path_ = path + path_;
}

void Reader::failed_inside_element(size_t index) {
  if (!track_path_ || !failed_) return;
  std::string path = "[";
  append_u64(path, index);
  path += ']';
  if (!path_.empty() && path_.front() != '[') path += '.';
  path_ = path + path_;
}

std::string Reader::error_text() const {
  size_t line = 1;
  const char* line_start = begin_;
  const char* at = error_at_ ? error_at_ : p_;
  if (at > end_) at = end_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  size_t column = static_cast<size_t>(at - line_start) + (at < end_ ? 1 : 0);
  std::string s = message_;
  s += " at line ";
  append_u64(s, line);
  s += " column ";
  append_u64(s, column);
  return s;
}

bool Reader::finish() {
  if (peek_ws() != -1) return fail("trailing characters");
  return true;
}

bool Reader::missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return fail(std::move(m));
}

bool Reader::duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return fail_at(p_ - 1, std::move(m));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail_at(p_ > begin_ ? p_ - 1 : p_, std::move(m));
}

bool Reader::invalid_type_found(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail_at(p_ > begin_ ? p_ - 1 : p_, std::move(m));
}

bool Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case -1:
      return eof_value();
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!read_string_view(s)) return false;
      found = "string ";
      append_debug_string(found, s);
      break;
    }
    case '[':
      bump();
      found = "sequence";
      break;
    case '{':
      bump();
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected value");
      Number n;
      if (!read_number(n)) return false;
      found = describe_number(n);
    }
  }
  return invalid_type_found(found, expected);
}

bool Reader::unknown_variant(std::string_view found, const char* const* names, size_t count) {
  std::string m = "unknown variant `";
  m += found;
  m += "`, expected ";
  m += describe_names(names, count);
  return fail_at(p_ - 1, std::move(m));
}

bool Reader::read_literal(const char* word) {
  ++p_;
  for (const char* w = word + 1; *w; ++w) {
    if (p_ >= end_) return eof_value();
    if (*p_ != *w) return fail("expected ident");
    ++p_;
  }
  return true;
}

bool Reader::read_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return eof_value();
  std::uint64_t value = 0;
  bool overflow = false;
  long int_digits = 0;  // decimal magnitude before the exponent
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflow && (value > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++int_digits;
      ++p_;
    }
  } else {
    return fail("invalid number");
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return eof_value();
    if (!is_digit(*p_)) return fail("invalid number");
    bool leading = int_digits == 0;
    while (p_ < end_ && is_digit(*p_)) {
      if (leading && *p_ == '0') {
        --int_digits;  // 0.001 has its first significant digit three places down
      } else {
        leading = false;
      }
      ++p_;
    }
    is_float = true;
  }
  long exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ >= end_) return eof_value();
    if (!is_digit(*p_)) return fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::kUnsigned;
      out.u = value;
      return true;
    }
    if (value != 0 && value <= (std::uint64_t{1} << 63)) {
      out.kind = Number::kSigned;
      out.i = value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
      return true;
    }
    if (value == 0) {
      out.kind = Number::kFloat;
      out.f = -0.0;
      return true;
    }
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large (an error) or too small (zero).
    if (int_digits + exponent > 0) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || std::isinf(d)) {
    return fail("number out of range");
  }
  out.kind = Number::kFloat;
  out.f = d;
  return true;
}

bool Reader::read_hex4(std::uint16_t& v) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(*p_);
    if (h < 0) return fail("invalid escape");
    v = static_cast<std::uint16_t>((v << 4) | h);
    ++p_;
  }
  return true;
}

bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!scan_string(nullptr, &v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

bool Reader::read_string_view(std::string_view& out) { return scan_string(nullptr, &out); }

bool Reader::scan_string(std::string*, std::string_view* view) {
  ++p_;  // opening quote
  const char* seg = p_;
  bool escaped = false;
  for (;;) {
    if (p_ >= end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!escaped) {
        *view = std::string_view(seg, static_cast<size_t>(p_ - seg));
      } else {
        scratch_.append(seg, p_);
        *view = scratch_;
      }
      ++p_;
      return true;
    }
    if (c < 0x20) return fail(kControlInString);
    if (c < 0x80 && c != '\\') {
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      int extra;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return fail("invalid unicode code point");
      }
      ++p_;
      for (int i = 0; i < extra; ++i) {
        if (p_ >= end_) return fail("EOF while parsing a string");
        unsigned char cc = static_cast<unsigned char>(*p_);
        if (cc < lo || cc > hi) return fail("invalid unicode code point");
        lo = 0x80;
        hi = 0xBF;
        ++p_;
      }
      continue;
    }
    // An escape.
    if (!escaped) {
      escaped = true;
      scratch_.clear();
    }
    scratch_.append(seg, p_);
    ++p_;
    if (p_ >= end_) return fail("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        std::uint16_t n1;
        if (!read_hex4(n1)) return false;
        std::uint32_t cp = n1;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          if (p_ >= end_) return fail("EOF while parsing a string");
          if (*p_ != '\\') return fail("unexpected end of hex escape");
          ++p_;
          if (p_ >= end_) return fail("EOF while parsing a string");
          if (*p_ != 'u') return fail("unexpected end of hex escape");
          ++p_;
          std::uint16_t n2;
          if (!read_hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        --p_;
        return fail("invalid escape");
    }
    seg = p_;
  }
}

bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail("recursion limit exceeded");
  }
  ++p_;
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key, bool& done) {
  int c = peek_ws();
  if (c == '}') {
    done = true;
    return true;
  }
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c == -1) {
    return fail("EOF while parsing an object");
  } else if (!first) {
    return fail("expected `,` or `}`");
  }
  first = false;
  done = false;
  if (c == '"') return read_string_view(key);
  if (c == '}') return fail("trailing comma");
  if (c == -1) return eof_value();
  return fail("key must be a string");
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c == -1) return fail("EOF while parsing an object");
  return fail("expected `:`");
}

bool Reader::close_object() {
  bump();
  return true;
}

bool Reader::next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
    if (c == ']') return fail("trailing comma");
    if (c == -1) return eof_value();
    has = true;
    return true;
  }
  if (c == -1) return fail("EOF while parsing a list");
  if (!first) return fail("expected `,` or `]`");
  first = false;
  has = true;
  return true;
}

bool Reader::close_array() {
  bump();
  return true;
}

bool Reader::end_fixed_array() {
  int c = peek_ws();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    if (peek_ws() == ']') return fail("trailing comma");
    return fail("trailing characters");
  }
  if (c == -1) return fail("EOF while parsing a list");
  return fail("trailing characters");
}

bool Reader::end_fixed_array_held_back(size_t read, bool first) {
  size_t extra = 0;
  for (;;) {
    bool has;
    if (!next_element(first, has)) return false;
    if (!has) break;
    if (!skip_value()) return false;
    ++extra;
  }
  close_array();
  if (extra == 0) return true;
  std::string m = "invalid length ";
  append_u64(m, read + extra);
  m += ", expected ";
  append_u64(m, read);
  m += read == 1 ? " element in sequence" : " elements in sequence";
  return fail_at(p_ - 1, std::move(m));
}

bool Reader::skip_value(int max_depth) {
  skip_stack_.clear();
  for (;;) {
    // A value is expected at the cursor.
    int c = peek_ws();
    bool closed_now = false;
    switch (c) {
      case -1:
        return eof_value();
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"': {
        std::string_view ignored;
        if (!read_string_view(ignored)) return false;
        break;
      }
      case '[':
      case '{': {
        if (static_cast<int>(skip_stack_.size()) + 1 >= max_depth) {
          return fail("recursion limit exceeded");
        }
        skip_stack_.push_back(static_cast<char>(c));
        bump();
        int d = peek_ws();
        if (c == '[') {
          if (d == ']') {
            bump();
            skip_stack_.pop_back();
            closed_now = true;
          }
        } else if (d == '}') {
          bump();
          skip_stack_.pop_back();
          closed_now = true;
        } else if (d == '"') {
          std::string_view ignored;
          if (!read_string_view(ignored) || !colon()) return false;
        } else if (d == -1) {
          return fail("EOF while parsing an object");
        } else {
          return fail("key must be a string");
        }
        if (!closed_now) continue;
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail("expected value");
        Number n;
        if (!read_number(n)) {
          // Skipped numbers are not range-checked: only their syntax counts.
          if (message_ != "number out of range") return false;
          clear_error();
        }
      }
    }
    // After a complete value: close the enclosing levels that end here.
    for (;;) {
      if (skip_stack_.empty()) return true;
      char top = skip_stack_.back();
      int d = peek_ws();
      if (top == '[') {
        if (d == ',') {
          bump();
          int e = peek_ws();
          if (e == ']') return fail("trailing comma");
          break;
        }
        if (d == ']') {
          bump();
          skip_stack_.pop_back();
          continue;
        }
        if (d == -1) return fail("EOF while parsing a list");
        return fail("expected `,` or `]`");
      }
      if (d == ',') {
        bump();
        int e = peek_ws();
        if (e == '"') {
          std::string_view ignored;
          if (!read_string_view(ignored) || !colon()) return false;
          break;
        }
        if (e == '}') return fail("trailing comma");
        if (e == -1) return eof_value();
        return fail("key must be a string");
      }
      if (d == '}') {
        bump();
        skip_stack_.pop_back();
        continue;
      }
      if (d == -1) return fail("EOF while parsing an object");
      return fail("expected `,` or `}`");
    }
  }
}

bool Reader::read_any(nlohmann::json& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return eof_value();
    case 'n':
      out = nullptr;
      return read_literal("null");
    case 't':
      out = true;
      return read_literal("true");
    case 'f':
      out = false;
      return read_literal("false");
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        bool has;
        if (!next_element(first, has)) return false;
        if (!has) break;
        nlohmann::json element;
        if (!read_any(element)) return false;
        out.push_back(std::move(element));
      }
      close_array();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        std::string_view k;
        bool done;
        if (!next_key(first, k, done)) return false;
        if (done) break;
        std::string key(k);
        if (!colon()) return false;
        nlohmann::json value;
        if (!read_any(value)) return false;
        out[key] = std::move(value);
      }
      close_object();
      leave();
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected value");
      Number n;
      if (!read_number(n)) return false;
      if (n.kind == Number::kUnsigned) {
        out = n.u;
      } else if (n.kind == Number::kSigned) {
        out = n.i;
      } else {
        out = n.f;
      }
      return true;
    }
  }
}

}  // namespace tarnbeck::codec
