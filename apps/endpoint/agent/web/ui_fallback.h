// OVERVIEW: the web interface served for every GET (and HEAD) outside the API routes: a file of
// the installed bundle, else the bundle's "index.html" (client-side routes), else a small
// built-in page that waits for the bundle. Paths with "." or ".." segments, "\", ":" or NUL
// never name a file, so nothing outside the bundle directory is read. Always status 200.
#pragma once

#include <filesystem>
#include <string_view>

#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

// The MIME type of a file name's extension (ASCII case ignored); "application/octet-stream"
// when unknown.
std::string_view mime_type_for(std::string_view file_name);

// The answer for |raw_path| (the request path as it arrived, without query).
Response ui_fallback(const std::filesystem::path& bundle_dir, std::string_view raw_path);

}  // namespace tarnbeck::agent::web
