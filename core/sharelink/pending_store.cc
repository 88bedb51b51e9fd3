#include "core/sharelink/pending_store.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/blake3_hasher.h"
#include "platform/files.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

fs::path pending_share_link_dir(const fs::path& config_dir) { return config_dir / kPendingDirName; }

std::string pending_task_file_name(std::string_view staging_id) {
  std::string name;
  for (char c : staging_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  // An id kept whole names its file as it always has. One that lost characters (or all of
  // them) gets a digest of the whole id after a "." (which no kept id holds), so two ids never
  // share a file and one task's file cannot replace another's.
  if (!name.empty() && name.size() == staging_id.size()) return name + ".json";
  if (name.empty()) name = "unknown";
  return name + "." + blake3_hex(blake3(staging_id)).substr(0, 32) + ".json";
}

fs::path pending_share_link_file(const fs::path& dir, std::string_view staging_id) {
  return dir / pending_task_file_name(staging_id);
}

std::string encode_pending_task(const signaling::ShareLinkUploadRequest& task) {
  return codec::write_pretty(task);
}

Result<void> persist_pending_task(const fs::path& dir,
                                  const signaling::ShareLinkUploadRequest& task) {
  if (auto made = platform::ensure_directory(dir, 0700); !made) {
    return Error(made.error().code,
                 fmt::format("Failed to create share-link pending dir: {}", made.error().message));
  }
  const std::string text = encode_pending_task(task);
  auto written =
      platform::write_file_atomically(pending_share_link_file(dir, task.staging_id), text, 0600);
  if (!written) {
    return Error(written.error().code, fmt::format("Failed to persist pending share-link task: {}",
                                                   written.error().message));
  }
  return ok();
}

Result<signaling::ShareLinkUploadRequest> read_pending_task(std::string_view bytes) {
  return signaling::deserialize_share_link_upload_request(bytes);
}

RemoveOutcome remove_pending_task_file(const fs::path& dir, std::string_view staging_id) {
  std::error_code ec;
  const bool removed = fs::remove(pending_share_link_file(dir, staging_id), ec);
  if (ec) return RemoveOutcome{false, ec.message()};
  return RemoveOutcome{removed, std::nullopt};
}

bool is_task_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

}  // namespace tarnbeck::sharelink
