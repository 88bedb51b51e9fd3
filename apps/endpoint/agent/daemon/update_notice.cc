#include "apps/endpoint/agent/daemon/update_notice.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/version.h"
#include "platform/files.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {

constexpr char kFileName[] = "update-notice.json";

struct Notice {
  std::string from_build;
  std::string to_build;
  std::string applied_at;
};

struct NoticeFile {
  std::optional<std::string> last_build;
  std::optional<Notice> notice;
};

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file as read; none when it is missing, unreadable, not JSON, not an object, or when a
// member it has is of the wrong kind. A notice that is not well formed counts as absent.
std::optional<NoticeFile> read_notice_file(const fs::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  NoticeFile file;
  // An optional member written as null is the same as one left out.
  if (auto it = doc.find("lastBuild"); it != doc.end() && !it->is_null()) {
    file.last_build = text_member(doc, "lastBuild");
    if (!file.last_build) return std::nullopt;
  }
  if (auto it = doc.find("notice"); it != doc.end() && it->is_object()) {
    auto from = text_member(*it, "fromBuild");
    auto to = text_member(*it, "toBuild");
    auto at = text_member(*it, "appliedAt");
    if (from && to && at) file.notice = Notice{*from, *to, *at};
  }
  return file;
}

std::string notice_file_text(const NoticeFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (file.last_build) out["lastBuild"] = *file.last_build;
  if (file.notice) {
    nlohmann::ordered_json notice = nlohmann::ordered_json::object();
    notice["fromBuild"] = file.notice->from_build;
    notice["toBuild"] = file.notice->to_build;
    notice["appliedAt"] = file.notice->applied_at;
    out["notice"] = std::move(notice);
  }
  return out.dump(2);
}

}  // namespace

fs::path update_notice_path(const fs::path& config_path) {
  const fs::path dir = config_path.parent_path();
  return dir.empty() ? fs::path(kFileName) : dir / kFileName;
}

Result<void> record_update_notice(const fs::path& path, std::string_view build,
                                  std::string_view now_text) {
  std::optional<NoticeFile> read = read_notice_file(path);
  NoticeFile out;
  out.last_build = std::string(build);
  if (read) {
    if (read->last_build == build) return ok();
    if (read->last_build) {
      out.notice = Notice{*read->last_build, std::string(build), std::string(now_text)};
    } else {
      out.notice = std::move(read->notice);
    }
  }
  return platform::write_file_atomically(path, notice_file_text(out));
}

Result<void> acknowledge_update_notice(const fs::path& path) {
  std::optional<NoticeFile> read = read_notice_file(path);
  if (!read || !read->notice) return ok();
  read->notice.reset();
  return platform::write_file_atomically(path, notice_file_text(*read));
}

Result<void> record_update_notice(const fs::path& path, std::string_view now_text) {
  return record_update_notice(path, build_id(), now_text);
}

}  // namespace tarnbeck::agent
