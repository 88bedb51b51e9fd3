/*
 * Reads untrusted-shape JSON without throwing on absent or mistyped fields: each lookup yields a
 * pointer that is null when the field is absent, and the type is checked before a value is taken.
 * Identifying fields decide whether a message is accepted at all, while the remaining ones fall
 * back to defaults.
 */
#include "apps/endpoint/agent/services/push_messages.h"

#include <limits>

namespace tarnbeck::agent::services {

namespace {

// The result points into |object| and is valid only while that stays alive and unchanged. Arrays,
// strings and null give a null pointer, like a missing name.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Unsigned is tested first because is_number_integer() is also true for unsigned values, and
// 9223372036854775808 read as int64_t would turn negative. The signed branch serves values built
// in code from an int; -4 and 1.5 both give none.
std::optional<std::uint64_t> non_negative(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint32_t chunk_count(const nlohmann::json* value) {
  // Kept in 32 bits, as the progress record holds it.
  return static_cast<std::uint32_t>(non_negative(value).value_or(0));
}

}  // namespace

std::optional<std::string> parse_support_log_request(const nlohmann::json& data,
                                                     std::string_view own_endpoint_id) {
  if (!is_text(member(data, "type"), "support:collect-logs")) return std::nullopt;
  // Without this, an empty "endpointId" would equal an own id that is not known yet.
  if (own_endpoint_id.empty()) return std::nullopt;
  if (!is_text(member(data, "endpointId"), own_endpoint_id)) return std::nullopt;
  const nlohmann::json* id = member(data, "requestId");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<cloud::KvBody> pushed_transfer_progress(const nlohmann::json& message,
                                                      std::string_view own_endpoint_id) {
  if (!is_text(member(message, "type"), "signaling")) return std::nullopt;
  const nlohmann::json* d = member(message, "data");
  if (!d || !is_text(member(*d, "type"), "transfer-progress")) return std::nullopt;
  // Here an empty own id switches the filter off instead of rejecting the message, and a report
  // without "endpointId" passes too.
  if (!own_endpoint_id.empty() && is_text(member(*d, "endpointId"), own_endpoint_id)) {
    return std::nullopt;
  }
  const nlohmann::json* id = member(*d, "transferId");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  cloud::KvBody update;
  update.transfer_id = id->get<std::string>();
  update.completed_chunks = chunk_count(member(*d, "completedChunks"));
  update.total_chunks = chunk_count(member(*d, "totalChunks"));
  const nlohmann::json* status = member(*d, "status");
  update.status = status && status->is_string() ? status->get<std::string>() : "transferring";
  update.bytes_transferred = non_negative(member(*d, "bytesTransferred")).value_or(0);
  const nlohmann::json* speed = member(*d, "speed");
  update.speed = speed && speed->is_number() ? speed->get<double>() : 0.0;
  update.eta = non_negative(member(*d, "eta")).value_or(0);
  const nlohmann::json* error = member(*d, "errorMessage");
  // Left unset when absent or not a string; an empty string is still stored.
  if (error && error->is_string()) update.error_message = error->get<std::string>();
  return update;
}

}  // namespace tarnbeck::agent::services
