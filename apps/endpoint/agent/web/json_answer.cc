/*
 * Builds finished HTTP answers by passing them through a few small builders. A body writer creates
 * the response, sets its type and body and finishes it with prepare_payload. The envelope, cookie
 * and gate answers end up in those writers, and with_status puts another status on the finished
 * response.
 */
#include "apps/endpoint/agent/web/json_answer.h"

#include <boost/beast/http/field.hpp>

namespace tarnbeck::agent::web {

Response json_text_response(std::string json_text) {
  Response res = make_response(http::status::ok);
  res.set(http::field::content_type, kJsonContentType);
  res.body() = std::move(json_text);
  // Runs after the body is set, because it derives Content-Length from the body's size.
  res.prepare_payload();
  return res;
}

Response text_response(http::status status, std::string text) {
  Response res = make_response(status);
  res.set(http::field::content_type, kTextContentType);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

Response text_failure(std::string message) {
  return text_response(http::status::internal_server_error, std::move(message));
}

Response json_response(const nlohmann::json& value) {
  std::string text;
  try {
    // The strict handler makes dump throw on text that is not UTF-8 instead of replacing bytes,
    // which is what leads to the catch below.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return text_failure(e.what());
  }
  return json_text_response(std::move(text));
}

Response envelope_error(std::string error) {
  codec::ApiAnswer<codec::Unit> answer;
  answer.success = false;
  answer.error = std::move(error);
  return envelope_response(answer);
}

Response envelope_ok() {
  codec::ApiAnswer<codec::Unit> answer;
  answer.success = true;
  return envelope_response(answer);
}

Response with_status(Response response, http::status status) {
  response.result(status);
  return response;
}

Response json_with_cookie(http::status status, std::string_view cookie,
                          const nlohmann::json& value) {
  // Checked before anything is built, since a CR or LF would end the header line early. The
  // unsigned type matters: byte 0xC3 is 195 here and passes, but as a signed char it would be -61
  // and count as a control character.
  for (unsigned char c : cookie) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return text_failure("invalid set-cookie header value");
    }
  }
  Response res = json_response(value);
  res.set(http::field::set_cookie, boost::beast::string_view(cookie.data(), cookie.size()));
  // If the value could not be written, the plain-text body still leaves with this status and the
  // cookie.
  return with_status(std::move(res), status);
}

namespace {
Response gate(http::status status, const char* code, const char* error) {
  nlohmann::json body = {{"code", code}, {"error", error}, {"success", false}};
  return with_status(json_response(body), status);
}
}  // namespace

Response local_session_expired() {
  return gate(http::status::unauthorized, "LOCAL_SESSION_EXPIRED",
              "Local session expired. Please sign in again.");
}
Response setup_token_required() {
  return gate(http::status::forbidden, "SETUP_TOKEN_REQUIRED",
              "Open TarnBeck from DSM Package Center to pair this NAS.");
}
Response pair_window_closed() {
  return gate(http::status::gone, "PAIR_WINDOW_CLOSED",
              "First-pair window has closed. Restart TarnBeck to open a new pairing window.");
}
Response bad_host() {
  return gate(http::status::forbidden, "BAD_HOST", "Forbidden: unrecognized Host header");
}

}  // namespace tarnbeck::agent::web
