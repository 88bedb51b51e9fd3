/*
 * Picks out leftover temporary entries in one directory by name first, then by file type and age.
 * The scan passes each file name to the classifier, and a name it doesn't recognise is dropped
 * before its status is read. The kind that comes back decides which clock counts: a file's own
 * change time, or that of the marker inside a directory. The caller supplies the current time, and
 * nothing is deleted here.
 */
#include "apps/endpoint/agent/daemon/partial_scan.h"

#include <algorithm>
#include <system_error>

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::chrono::nanoseconds age_of(fs::file_time_type modified, fs::file_time_type now) {
  // A time in the future gives age zero rather than a negative one.
  if (modified >= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
}

}  // namespace

std::optional<PartialKind> classify_partial_name(std::string_view n) {
  if (n.size() >= 22 && n.starts_with(".") && n.ends_with(".tarnbeck-unpack-tmp")) {
    return PartialKind::kTempDir;
  }
  // The two fixed ends take 8 bytes, leaving 8 to 64 between. A name that fails here can still
  // match a later rule: ".tb-abc.tmp" has 11 bytes and ends up a temporary file.
  if (n.size() >= 16 && n.size() <= 72 && n.starts_with(".tb-") && n.ends_with(".tmp")) {
    std::string_view middle = n.substr(4, n.size() - 8);
    if (std::all_of(middle.begin(), middle.end(), word_char)) return PartialKind::kTempDir;
  }
  // Must come before the plain ".tarnbeck-tmp" rule, which would match the same names as files.
  if (n.size() >= 39 && n.starts_with(".tarnbeck-shuttle-chunks.") &&
      n.ends_with(".tarnbeck-tmp")) {
    return PartialKind::kTempDir;
  }
  if (n.size() >= 21 && n.ends_with(".tarnbeck-bundle-tmp")) return PartialKind::kTempFile;
  if (n.size() >= 14 && n.ends_with(".tarnbeck-tmp")) return PartialKind::kTempFile;
  if (n.size() >= 6 && n.starts_with(".") && n.ends_with(".tmp")) return PartialKind::kTempFile;
  if (n.size() >= 11 && n.starts_with(".") && n.ends_with(".progress")) {
    return PartialKind::kProgressFile;
  }
  return std::nullopt;
}

Result<std::vector<StalePartial>> sync_temp_names(const fs::path& dir,
                                                  std::chrono::nanoseconds max_age,
                                                  fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    Error e = io_error("read directory " + dir.string(), ec);
    if (ec == std::errc::no_such_file_or_directory) e.code = Errc::kNotFound;
    return e;
  }
  std::vector<StalePartial> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    auto kind = classify_partial_name(path.filename().string());
    if (!kind) continue;
    std::error_code sec;
    // Does not follow links, so the type checks below turn them away.
    const fs::file_status status = fs::symlink_status(path, sec);
    if (sec) continue;
    const fs::file_time_type modified = fs::last_write_time(path, sec);
    if (sec) continue;
    const auto age = age_of(modified, now);
    if (*kind == PartialKind::kTempDir) {
      if (!fs::is_directory(status)) continue;
      const fs::path marker = path / kTempDirMarker;
      const fs::file_status marker_status = fs::symlink_status(marker, sec);
      // The directory's own age is only reported. One created just now without a marker is stale
      // at once, while an old one with a fresh marker is kept.
      bool stale = true;
      if (!sec && fs::is_regular_file(marker_status)) {
        std::error_code mec;
        const auto marker_time = fs::last_write_time(marker, mec);
        stale = mec || age_of(marker_time, now) >= max_age;
      }
      if (stale) out.push_back({path, age, *kind});
    } else {
      if (!fs::is_regular_file(status)) continue;
      if (age >= max_age) out.push_back({path, age, *kind});
    }
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end(),
            [](const StalePartial& a, const StalePartial& b) { return a.path < b.path; });
  return out;
}

}  // namespace tarnbeck::agent
