#include "core/sharelink/share_path.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/dir_walker.h"
#include "platform/folder_access.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

// A manifest file a share's reader could not read; none when it could (or there is no reader).
std::optional<std::string> unreadable_manifest_file(const ShareReader& reader, const fs::path& file,
                                                    std::string_view entry_path) {
  if (!reader || platform::may_read_entry(*reader, file)) return std::nullopt;
  return fmt::format("{}: {}", kNotReadableText, entry_path);
}

// A name holding NUL names no file: the system would read the path only up to the NUL, so
// "a.txt\0.pdf" would reach "a.txt".
bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

std::expected<fs::path, std::string> sanitize_relative_path(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  fs::path out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t end = std::min(s.find('/', pos), s.size());
    const std::string_view piece = std::string_view(s).substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find(':') != std::string_view::npos) {
      return std::unexpected(std::string(kPathTraversalText));
    }
    out /= fs::path(std::string(piece));
  }
  return out;
}

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::expected<fs::path, std::string> resolve_share_upload_path(const std::string& share_root,
                                                               std::string_view path_text,
                                                               const ShareReader& reader) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(share_root), ec);
  if (ec) return std::unexpected(fmt::format("Invalid share path: {}", ec.message()));
  auto rel = sanitize_relative_path(path_text);
  if (!rel) return std::unexpected(std::move(rel).error());
  if (holds_nul(*rel)) return std::unexpected(std::string(kPathNotFoundText));
  const fs::path joined = rel->empty() ? root : root / *rel;
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return std::unexpected(std::string(kPathNotFoundText));
  if (!is_within(root, resolved)) return std::unexpected(std::string(kPathTraversalText));
  if (reader && !platform::may_read_entry(*reader, resolved)) {
    return std::unexpected(std::string(kNotReadableText));
  }
  return resolved;
}

Result<platform::ConfinedFile> open_share_file(const std::string& share_root, const fs::path& file,
                                               const ShareReader& reader) {
  auto failed = [](const Error& e) {
    // kPermission is the share's own refusal (the upload never retries it); the system's
    // "Permission denied" is a failure to open like any other.
    const Errc code =
        e.code == Errc::kPermission && !platform::is_not_readable_by_reader(e) ? Errc::kIo : e.code;
    return Error(code, fmt::format("Failed to open file: {}", e.message));
  };
  auto root = platform::canonical_path(share_root);
  if (!root) return failed(root.error());
  if (*root == file) return Error(Errc::kInvalidInput, "Upload path is not a file");
  if (!is_within(*root, file)) return Error(Errc::kPermission, std::string(kPathTraversalText));
  const fs::path relative = file.lexically_relative(*root);
  auto dir = platform::ConfinedDir::open(*root);
  if (!dir) return failed(dir.error());
  dir->read_as(reader);
  auto parent = dir->open_dir(relative.parent_path());
  if (!parent) return failed(parent.error());
  auto opened = parent->open_file(relative.filename().native());
  if (!opened) {
    if (opened.error().code == Errc::kInvalidInput) {
      return Error(Errc::kInvalidInput, "Upload path is not a file");
    }
    return failed(opened.error());
  }
  return std::move(*opened);
}

platform::FileStatus file_status_of(const platform::EntryInfo& info) {
  return platform::FileStatus{info.size, info.mtime_sec, info.mtime_nsec,
                              info.type == platform::EntryType::kRegular};
}

std::optional<std::int64_t> file_mtime_ms(const platform::FileStatus& status) {
  if (status.mtime_sec < 0) return std::nullopt;
  // A file system may hold any 64-bit second count; one whose milliseconds do not fit has no
  // time to give, like one before the epoch.
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(status.mtime_sec, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(status.mtime_nsec / 1'000'000), &ms)) {
    return std::nullopt;
  }
  return ms;
}

std::expected<std::int64_t, std::string> source_mtime_ms(std::string_view path_text,
                                                         const platform::FileStatus& status) {
  if (auto ms = file_mtime_ms(status)) return *ms;
  return std::unexpected(
      fmt::format("source file mtime unavailable for {}; restart the upload", path_text));
}

std::optional<std::string> capture_folder_source_mtimes(signaling::ShareLinkUploadRequest& task,
                                                        const std::string& share_root,
                                                        const ShareReader& reader) {
  auto folder_path = resolve_share_upload_path(share_root, task.path, reader);
  if (!folder_path) return std::move(folder_path).error();
  std::error_code ec;
  const fs::path folder = fs::canonical(*folder_path, ec);
  if (ec) return fmt::format("Invalid folder path: {}", ec.message());
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (ec) return fmt::format("Failed to stat folder: {}", ec.message());
  if (!fs::is_directory(st) || fs::is_symlink(st))
    return std::string("Upload path is not a folder");

  for (signaling::ManifestFile& entry : task.manifest->files) {
    auto rel = sanitize_relative_path(entry.path);
    if (!rel) return std::move(rel).error();
    const fs::path file = holds_nul(*rel) ? fs::path() : fs::canonical(folder / *rel, ec);
    if (ec || file.empty()) return fmt::format("Manifest file not found: {}", entry.path);
    if (!is_within(folder, file))
      return fmt::format("Manifest path escapes folder: {}", entry.path);
    if (auto refused = unreadable_manifest_file(reader, file, entry.path)) return refused;
    auto status = platform::stat_file(file);
    if (!status) {
      return fmt::format("Failed to stat manifest file {}: {}", entry.path, status.error().message);
    }
    if (!status->regular) return fmt::format("Manifest entry is not a file: {}", entry.path);
    if (status->size != entry.size) {
      return fmt::format("Manifest file size changed for {} (expected {}, got {})", entry.path,
                         entry.size, status->size);
    }
    auto ms = source_mtime_ms(entry.path, *status);
    if (!ms) return std::move(ms).error();
    entry.source_mtime_ms = *ms;
  }
  return std::nullopt;
}

std::expected<CheckedManifest, std::string> check_folder_manifest(
    const fs::path& folder_path, const signaling::ShareLinkManifest& manifest, ShareReader reader) {
  std::error_code ec;
  CheckedManifest out;
  out.folder = fs::canonical(folder_path, ec);
  if (ec) return std::unexpected(fmt::format("Invalid folder path: {}", ec.message()));
  if (reader && !platform::may_read_entry(*reader, out.folder)) {
    return std::unexpected(std::string(kNotReadableText));
  }
  out.reader = std::move(reader);
  for (const signaling::ManifestFile& entry : manifest.files) {
    auto rel = sanitize_relative_path(entry.path);
    if (!rel) return std::unexpected(std::move(rel).error());
    const fs::path file = holds_nul(*rel) ? fs::path() : fs::canonical(out.folder / *rel, ec);
    if (ec || file.empty()) {
      return std::unexpected(fmt::format("Manifest file not found: {}", entry.path));
    }
    if (!is_within(out.folder, file)) {
      return std::unexpected(fmt::format("Manifest path escapes folder: {}", entry.path));
    }
    if (auto refused = unreadable_manifest_file(out.reader, file, entry.path)) {
      return std::unexpected(std::move(*refused));
    }
    auto status = platform::stat_file(file);
    if (!status) {
      return std::unexpected(
          fmt::format("Failed to stat manifest file {}: {}", entry.path, status.error().message));
    }
    if (!status->regular) {
      return std::unexpected(fmt::format("Manifest entry is not a file: {}", entry.path));
    }
    if (status->size != entry.size) {
      return std::unexpected(fmt::format("Manifest file size changed for {} (expected {}, got {})",
                                         entry.path, entry.size, status->size));
    }
    if (!entry.source_mtime_ms) {
      return std::unexpected(
          fmt::format("Manifest file mtime missing for {}; restart the upload", entry.path));
    }
    auto ms = source_mtime_ms(entry.path, *status);
    if (!ms) return std::unexpected(std::move(ms).error());
    if (*ms != *entry.source_mtime_ms) {
      return std::unexpected(fmt::format("source file changed before upload ({} mtime {} -> {})",
                                         entry.path, *entry.source_mtime_ms, *ms));
    }
    out.files.emplace_back(entry.path, entry.size);
  }
  return out;
}

}  // namespace tarnbeck::sharelink
