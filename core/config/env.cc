#include "core/config/env.h"

#include <cstdlib>

namespace tarnbeck::config {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool env_present(const EnvLookup& env, std::string_view name) { return env(name).has_value(); }

namespace {
// Length of the white-space character at the start of |s|, 0 when there is none.
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                             "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (size_t n = starts(p)) return n;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

size_t trailing_space_len(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leading_space_len(tail) == n) return n;
  }
  return 0;
}
}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tarnbeck::config
