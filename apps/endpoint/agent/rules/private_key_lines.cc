#include "apps/endpoint/agent/rules/private_key_lines.h"

namespace tarnbeck::agent {

bool line_has_no_private_key(std::string_view line) {
  return line.find("PRIVATE KEY") == std::string_view::npos;
}

std::string drop_private_key_lines(std::string_view text) {
  if (line_has_no_private_key(text)) return std::string(text);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line_has_no_private_key(line)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace tarnbeck::agent
