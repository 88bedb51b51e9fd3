// OVERVIEW: the answers of the local JSON API: the typed envelope {"success","data","error"}
// written from a described record, the free JSON answer (keys of every object in ascending byte
// order), the status pairing, the answer with a cookie, and the fixed gate answers.
//
// JSON text is compact. A value that cannot be written (text that is not UTF-8) gives status 500
// with a "text/plain; charset=utf-8" body naming the writer's error; a paired status replaces
// that 500 as well.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apps/endpoint/agent/web/http_types.h"
#include "core/codec/api_response.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent::web {

inline constexpr char kJsonContentType[] = "application/json";
inline constexpr char kTextContentType[] = "text/plain; charset=utf-8";

// 200 with |json_text| as an "application/json" body.
Response json_text_response(std::string json_text);
// 500 with |message| as a plain-text body.
Response text_failure(std::string message);
// A plain-text answer with |status|.
Response text_response(http::status status, std::string text);

// A free JSON answer: |value| written compactly with sorted keys (nlohmann's object map keeps
// keys in ascending byte order).
Response json_response(const nlohmann::json& value);

// The typed envelope: "success", then "data" when present, then "error" when present.
template <class T>
Response envelope_response(const codec::ApiAnswer<T>& answer) {
  std::string text = codec::write_api_answer(answer);
  if (!nlohmann::json::accept(text)) return text_failure("failed to write the answer as JSON");
  return json_text_response(std::move(text));
}
// {"success":true,"data":...}.
template <class T>
Response envelope_data(T data) {
  codec::ApiAnswer<T> answer;
  answer.success = true;
  answer.data = std::move(data);
  return envelope_response(answer);
}
// The envelope without payload type: {"success":false,"error":...} or {"success":true}.
Response envelope_error(std::string error);
Response envelope_ok();

// |response| with its status replaced.
Response with_status(Response response, http::status status);

// A free JSON answer with |status| and one "set-cookie" header; a cookie text holding a control
// character other than tab (or byte 127) turns the whole answer into a 500 plain-text answer.
Response json_with_cookie(http::status status, std::string_view cookie,
                          const nlohmann::json& value);

// The gate answers.
Response local_session_expired();  // 401 LOCAL_SESSION_EXPIRED
Response setup_token_required();   // 403 SETUP_TOKEN_REQUIRED
Response pair_window_closed();     // 410 PAIR_WINDOW_CLOSED
Response bad_host();               // 403 BAD_HOST

}  // namespace tarnbeck::agent::web
