#include "core/crypto/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_text.h"

namespace tarnbeck::crypto {

namespace {

// The shortest digits that read back to |d|, written plainly (always with a digit after the
// point, so 3.0 never reads as the integer 3) when the first significant digit's exponent lies
// from -5 to 15, else as d[.ddd]e±x with no leading zeros in the exponent. Zero keeps its
// sign ("-0.0"), as it reads back.
void append_canonical_double(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  const bool negative = exp_text.front() == '-';
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative) exponent = -exponent;
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
    return;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(negative ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) {
  codec::append_json_string(out, text);
}

void append_canonical_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  char buf[64];
  switch (value.type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // not produced by JSON reading
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) {  // JSON has no spelling for these
        out += "null";
        return;
      }
      append_canonical_double(out, d);
      return;
    }
    case T::string:
      append_canonical_string(out, value.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // The object map is ordered by std::string comparison, which compares bytes as unsigned
      // values: exactly the UTF-8 byte order. Sorting again keeps this independent of the map.
      std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first->begin(), a.first->end(), b.first->begin(), b.first->end(), [](char x, char y) {
              return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
      });
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_string(out, *name);
        out.push_back(':');
        append_canonical_json(out, *member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

}  // namespace tarnbeck::crypto
