// OVERVIEW: the web interface served for every GET (and HEAD) outside the API routes: a file of
// the installed bundle, else the bundle's "index.html" (client-side routes), else a small
// built-in page that waits for the bundle. Paths with "." or ".." segments, "\", ":" or NUL
// never name a file, so nothing outside the bundle directory is read. Always status 200.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

// The MIME type of a file name's extension (ASCII case ignored); "application/octet-stream"
// when unknown.
std::string_view mime_type_for(std::string_view file_name);

// The answer for |raw_path| (the request path as it arrived, without query). Blocking: reads
// the disk.
Response ui_fallback(const std::filesystem::path& bundle_dir, std::string_view raw_path);

// The built-in page served while no bundle is installed. It polls "/api/status" every second,
// shows the bundle download's progress ("uiDownload") and reloads once "ui_build" is a
// non-empty text, so a blank ".build" cannot make it reload in a loop.
std::string_view builtin_waiting_page();

// The bundle directory is chosen in three steps (ui_bundle_dir below):
//   ui_dir(ui_dir_if_indexed(program_ui_dir(program)), config_path)
// so "ui" beside the program wins when it holds "index.html", else "ui" beside "config.toml".

// "ui" in the directory of |program|; none without a program path or when it has no parent.
std::optional<std::filesystem::path> program_ui_dir(
    const std::optional<std::filesystem::path>& program);

// |candidate| when "index.html" in it is a file (links followed); else none.
std::optional<std::filesystem::path> ui_dir_if_indexed(
    const std::optional<std::filesystem::path>& candidate);

// |candidate| when given; else "ui" beside |config_path| (the bare "ui" when it has no
// directory).
std::filesystem::path ui_dir(const std::optional<std::filesystem::path>& candidate,
                             const std::filesystem::path& config_path);

// The bundle directory for the program at |program| (none when unknown) and |config_path|.
std::filesystem::path ui_bundle_dir(const std::optional<std::filesystem::path>& program,
                                    const std::filesystem::path& config_path);

}  // namespace tarnbeck::agent::web
