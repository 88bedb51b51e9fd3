#include "apps/endpoint/desktop/shared_folder.h"

#include <fmt/format.h>

#include <utility>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "platform/files.h"

namespace tarnbeck::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_desktop::shell_integration";
constexpr char kBookmarkName[] = "TarnBeck";

// A warning line. Paths in it are shown as text: bytes that are not UTF-8 become U+FFFD.
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  EP_LOG_WARN(kLog, "{}", utf8_lossy(fmt::format(format, std::forward<Args>(args)...)));
}

// The URI of a bookmark line: the text up to the first space.
std::string_view line_uri(std::string_view line) { return line.substr(0, line.find(' ')); }

template <class Keep>
std::string filter_lines(std::string_view text, Keep keep) {
  std::string out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (keep(line)) {
      out.append(line);
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's text; empty when it does not exist.
Result<std::string> read_bookmarks(const fs::path& bookmarks) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(bookmarks, ec);
  if (st.type() == fs::file_type::not_found) return std::string();
  if (!fs::is_regular_file(st)) {
    return Error{Errc::kCorrupt, bookmarks.string() + " is not a regular file"};
  }
  return platform::read_file(bookmarks);
}

Result<void> store_bookmarks(const fs::path& bookmarks, const std::string& text) {
  auto made = platform::ensure_directory(bookmarks.parent_path(), 0700);
  if (!made) {
    std::error_code ec;
    if (!fs::is_directory(bookmarks.parent_path(), ec)) return made;
  }
  return platform::write_file_atomically(bookmarks, text, 0644);
}

}  // namespace

fs::path shared_folder_path(const config::LocationContext& ctx) {
  return config::default_share_path(ctx);
}

Result<fs::path> bookmarks_path(const config::LocationContext& ctx) {
  auto root = config::user_config_root(ctx);
  if (!root) {
    return Error(Errc::kNotFound,
                 "no configuration folder is known (neither XDG_CONFIG_HOME nor a home folder)");
  }
  return *root / "gtk-3.0" / "bookmarks";
}

std::string folder_uri(const fs::path& folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : folder.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string with_bookmark(std::string_view text, std::string_view uri) {
  bool present = false;
  std::string out = filter_lines(text, [&](std::string_view line) {
    present = present || line_uri(line) == uri;
    return true;
  });
  if (!present) {
    out.append(uri);
    out.push_back(' ');
    out.append(kBookmarkName);
    out.push_back('\n');
  }
  return out;
}

std::string without_bookmark(std::string_view text, std::string_view uri) {
  return filter_lines(text, [&](std::string_view line) { return line_uri(line) != uri; });
}

Result<void> pin_to_quick_access(const fs::path& bookmarks, const fs::path& folder) {
  auto text = read_bookmarks(bookmarks);
  if (!text) return std::move(text).error();
  const std::string updated = with_bookmark(*text, folder_uri(folder));
  if (updated == *text) return ok();
  return store_bookmarks(bookmarks, updated);
}

Result<void> unpin_from_quick_access(const fs::path& bookmarks, const fs::path& folder) {
  auto text = read_bookmarks(bookmarks);
  if (!text) return std::move(text).error();
  const std::string updated = without_bookmark(*text, folder_uri(folder));
  if (updated == *text) return ok();
  return store_bookmarks(bookmarks, updated);
}

namespace {

// Puts |folder| in the file manager's quick-access list. A failure goes to the log only.
void decorate_shared_folder(const config::LocationContext& ctx, const fs::path& folder) {
  auto bookmarks = bookmarks_path(ctx);
  if (auto added = bookmarks ? pin_to_quick_access(*bookmarks, folder) : bookmarks.error();
      !added) {
    warn("[ShellIntegration] Could not bookmark the TarnBeck folder: {}",
         added.error().to_string());
  }
}

}  // namespace

void ensure_shared_folder(const config::LocationContext& ctx) {
  const fs::path folder = shared_folder_path(ctx);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    warn("[ShellIntegration] Could not create TarnBeck folder {}: {} (os error {})",
         folder.string(), ec.message(), ec.value());
    return;
  }
  decorate_shared_folder(ctx, folder);
}

void undecorate_shared_folder(const config::LocationContext& ctx) {
  auto bookmarks = bookmarks_path(ctx);
  if (auto removed = bookmarks ? unpin_from_quick_access(*bookmarks, shared_folder_path(ctx))
                               : bookmarks.error();
      !removed) {
    warn("[ShellIntegration] Could not remove the TarnBeck folder bookmark: {}",
         removed.error().to_string());
  }
}

}  // namespace tarnbeck::desktop
