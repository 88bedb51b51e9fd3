#include "core/base/redact.h"

#include <array>
#include <cctype>

#include "core/base/ascii.h"

namespace tarnbeck {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (ascii_iequals(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Replaces the value after each occurrence of |key| (case-sensitive, as written in URLs).
std::string redact_param_values(std::string_view text, std::string_view key) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(key, pos);
    if (at == std::string_view::npos) break;
    std::size_t value = at + key.size();
    std::size_t end = value;
    while (end < text.size() && text[end] != '&' && text[end] != '"' && text[end] != '\\' &&
           !is_space(text[end])) {
      ++end;
    }
    out.append(text.substr(pos, value - pos));
    if (end > value) out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Masks PEM private-key bodies.
std::string redact_private_keys(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) break;
    std::string_view label = text.substr(begin + 11, label_end - begin - 11);
    std::size_t body = label_end + 5;
    if (label.find("PRIVATE KEY") == std::string_view::npos) {
      out.append(text.substr(pos, body - pos));
      pos = body;
      continue;
    }
    out.append(text.substr(pos, body - pos));
    std::size_t end = text.find("-----END ", body);
    if (end == std::string_view::npos) end = text.size();
    out.append("\n");
    out.append(kRedacted);
    out.append("\n");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool url_carries_signature(std::string_view query) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "x-amz-signature",  "x-amz-credential", "x-amz-security-token",
      "x-goog-signature", "signature",        "sig"};
  // Parameter names only: each name starts the query or follows "&".
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view param = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    std::string_view name = param.substr(0, param.find('='));
    for (auto key : kKeys) {
      if (ascii_iequals(name, key)) return true;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

bool url_end(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`';
}

// Replaces the query of signed URLs with "<redacted>".
std::string redact_signed_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t scan = 0;
  while (true) {
    std::size_t at = ifind(text, "://", scan);
    if (at == std::string_view::npos) break;
    std::size_t scheme = at;
    while (scheme > 0 && std::isalpha(static_cast<unsigned char>(text[scheme - 1]))) --scheme;
    std::string_view scheme_text = text.substr(scheme, at - scheme);
    std::size_t end = at + 3;
    while (end < text.size() && !url_end(text[end])) ++end;
    scan = end;
    if (!(ascii_iequals(scheme_text, "http") || ascii_iequals(scheme_text, "https") ||
          ascii_iequals(scheme_text, "ws") || ascii_iequals(scheme_text, "wss"))) {
      continue;
    }
    std::string_view url = text.substr(at, end - at);
    std::size_t q = url.find('?');
    if (q == std::string_view::npos) continue;
    std::string_view query = url.substr(q + 1);
    std::size_t hash = query.find('#');
    if (!url_carries_signature(query.substr(0, hash))) continue;
    std::size_t query_start = at + q + 1;
    out.append(text.substr(pos, query_start - pos));
    out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool token_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

std::string redact_bearer(std::string_view text) {
  std::string out;
  std::size_t pos = 0, scan = 0;
  while (true) {
    std::size_t at = ifind(text, "bearer", scan);
    if (at == std::string_view::npos) break;
    scan = at + 6;
    if (at > 0 && is_alnum(text[at - 1])) continue;
    std::size_t v = at + 6;
    if (v >= text.size() || !is_space(text[v])) continue;
    while (v < text.size() && is_space(text[v])) ++v;
    std::size_t end = v;
    while (end < text.size() && token_char(text[end])) ++end;
    if (end == v) continue;
    out.append(text.substr(pos, v - pos));
    out.append(kRedacted);
    pos = scan = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool jwt_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

std::string redact_jwts(std::string_view text) {
  std::string out;
  std::size_t pos = 0, scan = 0;
  while (true) {
    std::size_t at = text.find("eyJ", scan);
    if (at == std::string_view::npos) break;
    scan = at + 3;
    if (at > 0 && jwt_char(text[at - 1])) continue;
    std::size_t end = at;
    int dots = 0;
    bool segment_nonempty = false;
    while (end < text.size()) {
      if (jwt_char(text[end])) {
        segment_nonempty = true;
      } else if (text[end] == '.' && segment_nonempty && dots < 2) {
        ++dots;
        segment_nonempty = false;
      } else {
        break;
      }
      ++end;
    }
    if (dots != 2 || !segment_nonempty) continue;
    out.append(text.substr(pos, at - pos));
    out.append(kRedacted);
    pos = scan = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool key_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool secret_key_name(std::string_view key) {
  static constexpr std::array<std::string_view, 15> kSuffixes = {
      "token",       "secret",     "password",   "passwd",        "private_key",
      "private-key", "privatekey", "secret_key", "secret-key",    "secretkey",
      "api_key",     "api-key",    "apikey",     "authorization", "pwd"};
  for (auto s : kSuffixes) {
    if (!iends_with(key, s)) continue;
    // The suffix must be the whole key or follow a separator: "access_token" yes, "pwd" only
    // whole; "keytoken" is no secret name of ours.
    if (key.size() == s.size()) return true;
    char before = key[key.size() - s.size() - 1];
    if (before == '_' || before == '-') return true;
  }
  return false;
}

std::string redact_key_values(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!key_char(text[i]) || (i > 0 && key_char(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t key_end = i;
    while (key_end < text.size() && key_char(text[key_end])) ++key_end;
    std::string_view key = text.substr(i, key_end - i);
    std::size_t j = key_end;
    i = key_end;
    if (!secret_key_name(key)) continue;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) continue;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size()) continue;
    std::size_t value = j, end = j;
    if (text[j] == '"' || text[j] == '\'') {
      char quote = text[j];
      value = end = j + 1;
      while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
    } else {
      std::string_view rest = text.substr(j);
      if (rest.starts_with("null") || rest.starts_with("true") || rest.starts_with("false")) {
        std::size_t n = rest.starts_with("false") ? 5 : 4;
        if (n == rest.size() || !key_char(rest[n])) continue;
      }
      // An authorization scheme word stays; the credential after it goes.
      for (std::string_view scheme : {"bearer ", "basic "}) {
        if (istarts_with(rest, scheme)) {
          value = j + scheme.size();
          while (value < text.size() && text[value] == ' ') ++value;
        }
      }
      end = value;
      while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != ';' &&
             text[end] != '&' && text[end] != '}' && text[end] != ')' && text[end] != ']' &&
             text[end] != '"' && text[end] != '\'') {
        ++end;
      }
    }
    if (end == value || text.substr(value, end - value) == kRedacted) {
      i = end;
      continue;
    }
    out.append(text.substr(pos, value - pos));
    out.append(kRedacted);
    pos = i = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  std::string out;
  if (secret.size() >= 16) out.append(secret.substr(0, 4));
  out.append(kRedacted);
  return out;
}

std::string redact_url_token(std::string_view address) {
  std::size_t at = address.find("token=");
  if (at == std::string_view::npos) return std::string(address);
  std::size_t value = at + 6;
  std::size_t amp = address.find('&', value);
  std::string out(address.substr(0, value));
  out.append(kRedacted);
  if (amp != std::string_view::npos) out.append(address.substr(amp));
  return out;
}

std::string redact_presigned_credentials(std::string_view text) {
  std::string once = redact_param_values(text, "X-Amz-Signature=");
  std::string twice = redact_param_values(once, "X-Amz-Credential=");
  return redact_param_values(twice, "X-Amz-Security-Token=");
}

std::string redact_json_member(std::string_view text, std::string_view name) {
  if (name.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  std::size_t scan = 0;
  while (true) {
    std::size_t at = text.find(name, scan);
    if (at == std::string_view::npos) break;
    scan = at + name.size();
    // The whole name: not the tail or head of a longer identifier.
    if (at > 0 && key_char(text[at - 1])) continue;
    std::size_t j = at + name.size();
    if (j < text.size() && key_char(text[j])) continue;
    if (j < text.size() && (text[j] == '"' || text[j] == '\\')) {
      // A quoted name, possibly inside an escaped JSON string (\"name\").
      if (text[j] == '\\') ++j;
      if (j < text.size() && text[j] == '"') ++j;
    }
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size()) continue;
    std::string_view rest = text.substr(j);
    if (rest.starts_with("null") && (rest.size() == 4 || !key_char(rest[4]))) continue;
    std::size_t end = j;
    if (text[j] == '"') {
      end = j + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
    } else if (text[j] == '[' || text[j] == '{') {
      // Up to the matching bracket, strings skipped.
      int depth = 0;
      bool in_string = false;
      for (; end < text.size(); ++end) {
        char c = text[end];
        if (in_string) {
          if (c == '\\') {
            ++end;
          } else if (c == '"') {
            in_string = false;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) {
            ++end;
            break;
          }
        }
      }
      end = std::min(end, text.size());
    } else {
      while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' &&
             text[end] != ']') {
        ++end;
      }
    }
    out.append(text.substr(pos, j - pos));
    out.append("\"");
    out.append(kRedacted);
    out.append("\"");
    pos = scan = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_url_queries(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    std::size_t q = word.find('?');
    if ((word.starts_with("http://") || word.starts_with("https://")) &&
        q != std::string_view::npos) {
      out.append(word.substr(0, q + 1));
      out.append(kRedacted);
    } else {
      out.append(word);
    }
    i = end;
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string s = redact_private_keys(text);
  s = redact_signed_urls(s);
  s = redact_presigned_credentials(s);
  s = redact_bearer(s);
  s = redact_jwts(s);
  return redact_key_values(s);
}

}  // namespace tarnbeck
