#include "core/tasks/share_reconcile_queue.h"

namespace tarnbeck::tasks {
namespace {

Error bad_entry(std::string what) { return Error(Errc::kProtocol, std::move(what)); }

Result<std::optional<std::string>> read_id(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return bad_entry("share entry \"id\" is not a string");
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

Result<ShareReconcileEntry> read_share_reconcile_entry(const nlohmann::json& value) {
  ShareReconcileEntry entry;
  if (value.is_array()) {
    if (value.size() != 3) return bad_entry("share entry array must have 3 elements");
    auto id = read_id(value[0]);
    if (!id) return std::move(id).error();
    if (!value[1].is_string() || !value[2].is_string()) {
      return bad_entry("share entry name and localPath must be strings");
    }
    entry.id = std::move(*id);
    entry.name = value[1].get<std::string>();
    entry.local_path = value[2].get<std::string>();
    return entry;
  }
  if (!value.is_object()) return bad_entry("share entry is not an object");
  if (auto it = value.find("id"); it != value.end()) {
    auto id = read_id(*it);
    if (!id) return std::move(id).error();
    entry.id = std::move(*id);
  }
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return bad_entry("missing or invalid \"name\"");
  auto path = value.find("localPath");
  if (path == value.end() || !path->is_string()) {
    return bad_entry("missing or invalid \"localPath\"");
  }
  entry.name = name->get<std::string>();
  entry.local_path = path->get<std::string>();
  return entry;
}

std::optional<std::vector<ShareReconcileEntry>> read_sync_shares_payload(
    const std::optional<nlohmann::json>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto shares = payload->find("shares");
  if (shares == payload->end() || !shares->is_array()) return std::nullopt;
  std::vector<ShareReconcileEntry> out;
  out.reserve(shares->size());
  for (const auto& value : *shares) {
    auto entry = read_share_reconcile_entry(value);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tarnbeck::tasks
