#include "apps/endpoint/cli/executor/json_fields.h"

namespace tarnbeck::cli {

const nlohmann::json* find_by_text(const nlohmann::json& list, const char* key,
                                   std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value) {
      return &item;
    }
  }
  return nullptr;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json& data_of(const nlohmann::json& answer) {
  if (answer.is_object()) {
    if (auto it = answer.find("data"); it != answer.end()) return *it;
  }
  return answer;
}

const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool code_is(const nlohmann::json& body, std::string_view code) {
  const nlohmann::json* c = member(body, "code");
  return c != nullptr && c->is_string() && c->get_ref<const std::string&>() == code;
}

}  // namespace tarnbeck::cli
