#include "apps/endpoint/agent/web/ui_fallback.h"

#include <array>
#include <boost/beast/http/field.hpp>
#include <utility>

#include "core/base/ascii.h"
#include "platform/files.h"

namespace tarnbeck::agent::web {

namespace fs = std::filesystem;

namespace {

constexpr char kBuiltinPage[] =
    "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n"
    "<title>TarnBeck</title>\r\n<meta name=\"viewport\" content=\"width=device-width\">\r\n"
    "</head>\r\n<body style=\"font-family:sans-serif;display:flex;justify-content:center;"
    "margin-top:15vh\">\r\n<div style=\"max-width:380px;text-align:center\">\r\n"
    "<h1>Preparing TarnBeck</h1>\r\n<p>Downloading the latest interface from the cloud.</p>\r\n"
    "<p id=\"status\">Connecting to cloud\xE2\x80\xA6</p>\r\n</div>\r\n<script>\r\n"
    "async function poll(){try{const r=await fetch('/api/status',{cache:'no-store'});"
    "const j=await r.json();const d=j.data||{};if(d.ui_build!==undefined){"
    "document.getElementById('status').textContent='Interface ready \xE2\x80\x94 "
    "loading\xE2\x80\xA6';"
    "setTimeout(()=>location.reload(),500);return;}"
    "document.getElementById('status').textContent='Fetching update manifest\xE2\x80\xA6';}"
    "catch(e){document.getElementById('status').textContent="
    "'Waiting for the TarnBeck agent\xE2\x80\xA6';}setTimeout(poll,1000);}\r\npoll();\r\n"
    "</script>\r\n</body>\r\n</html>\r\n";

Response with_body(std::string body, std::string_view content_type) {
  Response res = make_response(http::status::ok);
  res.set(http::field::content_type,
          boost::beast::string_view(content_type.data(), content_type.size()));
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::optional<std::string> read_regular_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec) || fs::is_directory(p, ec)) return std::nullopt;
  auto data = platform::read_file(p);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

std::string_view mime_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTable = {{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "application/javascript"},
      {"json", "application/json"}, {"css", "text/css"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"map", "text/plain"},        {"txt", "text/plain"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"webp", "image/webp"},
      {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
  }};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, mime] : kTable) {
    if (e == ext) return mime;
  }
  return "application/octet-stream";
}

Response ui_fallback(const fs::path& bundle_dir, std::string_view raw_path) {
  std::string_view rest = raw_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  bool names_file = true;
  std::string relative = rest.empty() ? std::string("index.html") : std::string(rest);
  if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) names_file = false;
  fs::path candidate = bundle_dir;
  std::string last;
  if (names_file) {
    std::string_view r = relative;
    while (true) {
      const auto slash = r.find('/');
      std::string_view seg = r.substr(0, slash);
      if (seg == "." || seg == "..") {
        names_file = false;
        break;
      }
      if (!seg.empty()) {
        candidate /= std::string(seg);
        last = std::string(seg);
      }
      if (slash == std::string_view::npos) break;
      r.remove_prefix(slash + 1);
    }
  }
  if (names_file && !last.empty()) {
    if (auto body = read_regular_file(candidate))
      return with_body(std::move(*body), mime_type_for(last));
  }
  if (auto index = read_regular_file(bundle_dir / "index.html")) {
    return with_body(std::move(*index), "text/html");
  }
  return with_body(kBuiltinPage, "text/html");
}

}  // namespace tarnbeck::agent::web
