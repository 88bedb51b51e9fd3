#include "apps/endpoint/agent/web/query_params.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace tarnbeck::agent::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded bytes, with what is not UTF-8 replaced as a browser's form reader does.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8_lossy(out);
}

}  // namespace

Result<std::map<std::string, std::string>> parse_query(
    std::string_view query, std::initializer_list<std::string_view> fields) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    // A name the request does not read is passed over with its value, as a form reader would.
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (params.contains(name)) {
      return Error(Errc::kInvalidInput,
                   "Failed to deserialize query string: duplicate field `" + name + "`");
    }
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

}  // namespace tarnbeck::agent::web
