/*
 * Decides whether a request body may be decoded, and supplies the refusal when it may not. The
 * precheck looks at the content type and then the size, so an oversized body of the wrong type
 * gets 415. read_json_body runs it first, then the array check, then the decoder.
 */
#include "apps/endpoint/agent/web/json_body.h"

#include <boost/beast/http/field.hpp>

#include "core/base/ascii.h"
#include "core/codec/reader.h"

namespace tarnbeck::agent::web {

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' the whole text is taken. "Application/JSON ; charset=utf-8" is cut, trimmed and
  // lowered to "application/json".
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  const std::string lower = ascii_lower(mime);
  if (lower == "application/json") return true;
  const auto slash = lower.find('/');
  return slash != std::string::npos && lower.ends_with("+json");
}

std::optional<Response> json_body_precheck(const RequestContext& ctx) {
  auto content_type = ctx.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  }
  if (ctx.body_too_large || ctx.request.body().size() > kJsonBodyLimit) {
    return text_response(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  }
  return std::nullopt;
}

std::optional<std::string> array_body_refusal(std::string_view body, std::string_view expected) {
  const std::size_t at = body.find_first_not_of(" \t\r\n");
  // A malformed array gives none here, so that read_json_body can report it as a parse failure.
  if (at == std::string_view::npos || body[at] != '[' || !nlohmann::json::accept(body)) {
    return std::nullopt;
  }
  codec::Reader r(body);
  r.invalid_type(expected);
  return r.error_text();
}

}  // namespace tarnbeck::agent::web
