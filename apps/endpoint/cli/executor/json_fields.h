// OVERVIEW: small readers of the cloud's JSON answers shared by the command line's cloud calls:
// a member, an error code, a text member, a count member, an answer's "data" and the element of
// a list found by a text member. None of them fails; a missing or mistyped member
// reads as none.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::cli {

// The first element of the array |list| whose |key| is the text |value| (byte for byte).
const nlohmann::json* find_by_text(const nlohmann::json& list, const char* key,
                                   std::string_view value);

// The text member |key| of |object|, none when absent or not a text.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key);

// The member |key| of |object| when it is a whole number from 0 to 2^64-1, else none.
std::optional<std::uint64_t> count_of(const nlohmann::json& object, const char* key);

// The member |key| of |body| when |body| is an object that has it, else null.
const nlohmann::json* member(const nlohmann::json& body, const char* key);

// Whether |body|'s "code" member is the text |code|.
bool code_is(const nlohmann::json& body, std::string_view code);

// "data" when the answer has one, else the answer.
const nlohmann::json& data_of(const nlohmann::json& answer);

}  // namespace tarnbeck::cli
