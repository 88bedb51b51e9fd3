/*
 * Judges a URL from its text alone, without resolving any name. check_api_url takes the scheme and
 * the host apart, has the rest of the text checked for the shape a request needs, and then accepts
 * https for any host but http only for a loopback one. The host comes from url_host, whose
 * lower-cased, bracket-free result is_loopback_host expects. The shape check cuts the authority at
 * the same marks as url_host, so the two must be changed together.
 */
#include "core/config/api_url_check.h"

#include <fmt/format.h>

#include <charconv>

#include "core/base/ascii.h"

namespace tarnbeck::config {

namespace {

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // At most three digits keep the value at 999 or less, so the parse cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // Without this, 127.0.0.1. would leave the loop with four good parts and pass.
    if (host.empty()) return false;  // a trailing dot
  }
  // Exactly four parts are required, so the short form 127.1 is not taken for loopback.
  return parts == 4 && first == 127;
}

// The parts a request needs are there: a host, a port of digits when one is given, and no
// blank or control character anywhere.
bool is_absolute_url_text(std::string_view url, std::string_view host) {
  if (host.empty()) return false;
  for (const char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // Relies on the caller having found "://" already.
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The colons inside an IPv6 literal must be gone before the search for the port's colon.
    authority.remove_prefix(close + 1);
  }
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // For [::1] the closing bracket is at 4, so 3 characters from position 1 give ::1. Without a
    // closing bracket the rest of the text is taken.
    return ascii_lower(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || is_loopback_ipv4(host);
}

Result<void> check_api_url(std::string_view url, std::string_view setting) {
  const std::size_t scheme_end = url.find("://");
  const std::string scheme =
      scheme_end == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, scheme_end));
  const std::string host = url_host(url);
  // The scheme is tested first, and only a URL with "://" can pass that test, so
  // is_absolute_url_text is not reached without one.
  if ((scheme != "http" && scheme != "https") || !is_absolute_url_text(url, host)) {
    return Error(Errc::kInvalidInput,
                 fmt::format("{} does not give an absolute http:// or https:// URL for the cloud "
                             "API (such as https://api.example.com)",
                             setting));
  }
  if (scheme != "http") return ok();
  if (is_loopback_host(host)) return ok();
  return Error(Errc::kInvalidInput,
               fmt::format("{} gives a cloud API URL with http:// for the host \"{}\", which is "
                           "not a loopback host: the endpoint token would travel in clear. Use "
                           "https:// (plain http is accepted only for localhost, 127.0.0.0/8 and "
                           "::1)",
                           setting, host));
}

}  // namespace tarnbeck::config
