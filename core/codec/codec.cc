#include "core/codec/codec.h"

#include "core/codec/json_text.h"

namespace tarnbeck::codec {
namespace detail {

void append_derived_name(std::string& out, std::string_view json_name) {
  bool start = true;
  for (char c : json_name) {
    if (c == '-' || c == '_' || c == ' ' || c == '.') {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
}

std::string derived_name(const char* explicit_name, const char* json_name) {
  if (explicit_name != nullptr) return explicit_name;
  std::string s;
  append_derived_name(s, json_name);
  return s;
}

std::string RecordName::expected() const {
  std::string s = is_variant ? "struct variant " : "struct ";
  s += name;
  if (is_variant) {
    s += "::";
    s += derived_name(variant, variant_tag);
  }
  return s;
}

bool invalid_length(Reader& r, size_t index, const RecordName& name, size_t count) {
  std::string m = "invalid length ";
  append_u64(m, index);
  m += ", expected ";
  m += name.expected();
  m += " with ";
  append_u64(m, count);
  m += count == 1 ? " element" : " elements";
  return r.fail(std::move(m));
}

}  // namespace detail

Error decode_error(std::string message) { return Error(Errc::kCorrupt, std::move(message)); }

}  // namespace tarnbeck::codec
