// OVERVIEW: reading a handler's JSON request body as a described record, with the framework's
// plain-text refusals that answer before the handler runs:
//   415 "Expected request with `Content-Type: application/json`"   (not application/json or +json)
//   413 "Failed to buffer the request body: length limit exceeded"  (over the server's limit)
//   400 "Failed to parse the request body as JSON: {}"              (not JSON)
//   422 "Failed to deserialize the JSON body into the target type: {}" (wrong shape, repeated key;
//       a value of the wrong type is named by its place, "name: invalid type: ...")
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent::web {

// The largest JSON body a handler reads: 2 MiB.
inline constexpr std::size_t kJsonBodyLimit = 2097152;

// True for "application/json" and any "type/subtype+json" (parameters ignored).
bool is_json_content_type(std::string_view content_type);

// The refusal for |ctx|'s body before decoding, or none when the body may be decoded.
std::optional<Response> json_body_precheck(const RequestContext& ctx);

// A body is a JSON object: for a well-formed body that is an array (a form the records' reader
// also takes elsewhere), the reader's invalid-type text expecting |expected| ("struct X");
// none otherwise.
std::optional<std::string> array_body_refusal(std::string_view body, std::string_view expected);

template <class T>
std::variant<T, Response> read_json_body(const RequestContext& ctx) {
  if (auto refused = json_body_precheck(ctx)) return std::move(*refused);
  const std::string& body = ctx.request.body();
  if (auto refused = array_body_refusal(
          body, codec::detail::RecordName{codec::kDescription<T>.name}.expected())) {
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + *refused);
  }
  auto record = codec::read_naming_path<T>(body);
  if (record) return std::move(*record);
  const auto status =
      nlohmann::json::accept(body) ? http::status::unprocessable_entity : http::status::bad_request;
  const char* prefix = status == http::status::bad_request
                           ? "Failed to parse the request body as JSON: "
                           : "Failed to deserialize the JSON body into the target type: ";
  return text_response(status, prefix + record.error().message);
}

}  // namespace tarnbeck::agent::web
