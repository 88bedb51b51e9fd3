#include "apps/endpoint/agent/daemon/update_notice.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "apps/endpoint/agent/web/status_record.h"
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

// The file as read; none when it is missing, unreadable, not JSON, not an object, or breaks a
// reading rule (a required key missing, a value of the wrong type, a repeated key): such a file
// counts as absent. An optional member written as null is the same as one left out.
std::optional<NoticeFile> read_notice_file(const fs::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text) return std::nullopt;
  Result<web::UpdateNoticeFile> doc = codec::read<web::UpdateNoticeFile>(*text);
  if (!doc) return std::nullopt;
  NoticeFile file;
  file.last_build = std::move(doc->last_build);
  if (doc->notice) {
    file.notice = Notice{std::move(doc->notice->from_build), std::move(doc->notice->to_build),
                         std::move(doc->notice->applied_at)};
  }
  return file;
}

std::string update_notice_json_text(const NoticeFile& file) {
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
  return platform::write_file_atomically(path, update_notice_json_text(out));
}

Result<void> acknowledge_update_notice(const fs::path& path) {
  std::optional<NoticeFile> read = read_notice_file(path);
  if (!read || !read->notice) return ok();
  read->notice.reset();
  return platform::write_file_atomically(path, update_notice_json_text(*read));
}

Result<void> record_update_notice(const fs::path& path, std::string_view now_text) {
  return record_update_notice(path, build_id(), now_text);
}

}  // namespace tarnbeck::agent
