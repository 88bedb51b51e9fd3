#include "core/cloud/api_response.h"

#include <boost/beast/http/status.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/ascii.h"
#include "core/base/utf8.h"

namespace tarnbeck::cloud {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(const HeaderList& headers) {
  const std::string* type = find_header(headers, "Content-Type");
  if (type == nullptr) return {};
  std::string lower = ascii_lower(*type);
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  std::size_t end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  while (!value.empty() && is_space(value.back())) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The labels that name windows-1252, the single-byte charset that web content labelled
// "iso-8859-1", "us-ascii" and the like is written in.
bool names_windows_1252(std::string_view charset) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",    "cp819",        "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",     "iso_8859-1",      "l1",
      "latin-1",        "latin1",     "us-ascii",  "windows-1252", "iso_8859-1:1987", "x-cp1252"};
  for (std::string_view label : kLabels) {
    if (charset == label) return true;
  }
  return false;
}

// Code points of the bytes 0x80 to 0x9F in windows-1252; the other bytes are their own code point.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_text(const HeaderList& headers, std::string_view body) {
  if (names_windows_1252(charset_of(headers))) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      const auto b = static_cast<unsigned char>(c);
      append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
    }
    return out;
  }
  return utf8_lossy(body);
}

}  // namespace

std::optional<std::uint32_t> parse_api_major_version(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::size_t end = value.find_first_of(".-");
  std::string_view major = value.substr(0, end);
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<ApiError> check_api_version(const HeaderList& headers) {
  const std::string* value = find_header(headers, kApiVersionHeader);
  if (value == nullptr) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  auto major = parse_api_major_version(*value);
  if (!major || *major <= kSupportedApiMajor) return std::nullopt;
  return ApiError::incompatible_api_version(*value);
}

std::string status_with_reason(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

std::string status_with_standard_reason(std::uint16_t status) {
  namespace http = boost::beast::http;
  // 444, 499 and 599 are one vendor's own codes, not standard ones.
  const bool standard = status != 444 && status != 499 && status != 599;
  const http::status code = standard ? http::int_to_status(status) : http::status::unknown;
  std::string out = std::to_string(status);
  out += ' ';
  out += code == http::status::unknown ? std::string_view("<unknown status code>")
                                       : std::string_view(http::obsolete_reason(code));
  return out;
}

ErrorBody read_error_body(std::uint16_t status, const HeaderList& headers, std::string_view body) {
  std::string fallback = status_with_reason(status);
  std::string text = decode_text(headers, body);
  if (text.empty()) return ErrorBody{std::move(fallback), std::nullopt};
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return ErrorBody{std::move(text), std::nullopt};
  ErrorBody out{std::move(fallback), std::nullopt};
  if (json.is_object()) {
    auto error = json.find("error");
    if (error != json.end() && error->is_string()) out.message = error->get<std::string>();
    auto code = json.find("code");
    if (code != json.end() && code->is_string()) out.code = code->get<std::string>();
  }
  return out;
}

std::optional<ApiError> check_answer(const HttpResponse& answer) {
  if (auto incompatible = check_api_version(answer.headers)) return incompatible;
  switch (answer.status) {
    case 401: {
      ErrorBody body = read_error_body(401, answer.headers, answer.body);
      return ApiError::unauthorized(std::move(body.code));
    }
    case 403: {
      ErrorBody body = read_error_body(403, answer.headers, answer.body);
      return ApiError::forbidden(std::move(body.message), std::move(body.code));
    }
    case 404:
      return ApiError::not_found();
    default:
      return std::nullopt;
  }
}

}  // namespace tarnbeck::cloud
