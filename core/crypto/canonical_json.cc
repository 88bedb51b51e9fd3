#include "core/crypto/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/codec/json_text.h"

namespace tarnbeck::crypto {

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
      auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip form
      out.append(buf, r.ptr);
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
